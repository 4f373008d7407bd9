#include "Sonwright/Shared/ModelNames.hpp"

namespace sonwright::ModelNames {

namespace {
using Names = std::set<std::string>;
}  // namespace

const Names& ASR::requiredModels() {
    static const Names names{preprocessorFile, encoderFile, decoderFile, jointFile};
    return names;
}

const Names& ASR::requiredModelsFused() {
    static const Names names{preprocessorFile, decoderFile, jointFile};
    return names;
}

Names ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return {preprocessorFile, precision.encoderFileName(), decoderFile, jointV3File};
}

std::string ASR::vocabulary(Repo) { return vocabularyFile; }

const Names& TDTJa::requiredModels() {
    static const Names names{preprocessorFile, encoderFile, decoderFile, jointFile};
    return names;
}

const Names& VAD::requiredModels() {
    static const Names names{sileroVadFile};
    return names;
}

const Names& Diarizer::requiredModels() {
    static const Names names{segmentationFile, embeddingFile};
    return names;
}

const Names& OfflineDiarizer::requiredModels() {
    static const Names names{segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters};
    return names;
}

Names getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    auto is = [&](const char* text) { return variant && *variant == text; };
    switch (repo) {
    case Repo::vad:
        return VAD::requiredModels();
    case Repo::parakeetV3:
        return ASR::requiredModelsV3(is("int8-v2") ? ParakeetEncoderPrecision::int8V2
                                     : is("int4")  ? ParakeetEncoderPrecision::int4
                                                   : ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2:
        return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b:
        return CTC::requiredModels();
    case Repo::senseVoiceSmall:
        return SenseVoice::requiredModels(variant);
    case Repo::campPlus:
        return CampPlus::requiredModels();
    case Repo::fsmnVad:
        return FsmnVad::requiredModels();
    case Repo::paraformerLargeZh:
        return ParaformerZh::requiredModels();
    case Repo::parakeetJa:
        return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280:
        return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
        return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified:
        return ParakeetUnified::requiredModels(variant);
    case Repo::nemotronMultilingual:
        return {"preprocessor.mlmodelc",
                "encoder.mlmodelc",
                "decoder.mlmodelc",
                "joint.mlmodelc",
                "decoder_joint.mlmodelc",
                "decoder_joint_noencproj.mlmodelc",
                "joint_noencproj_batched.mlmodelc"};
    case Repo::diarizer:
        return is("offline") ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro:
        return G2P::requiredModels();
    case Repo::kokoroAne:
        return KokoroAne::requiredModels();
    case Repo::kokoroAneZh:
        return KokoroAne::requiredModelsZh();
    case Repo::kokoroAneJa:
        return KokoroAne::requiredModelsJa();
    case Repo::sortformer:
        return variant ? Names{*variant} : Sortformer::requiredModels();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
        return variant ? Names{*variant + ".mlmodelc"} : LSEEND::requiredModels();
    case Repo::pocketTts:
        return PocketTTS::requiredModels();
    case Repo::multilingualG2p:
        return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m:
        return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml:
        return CohereTranscribe::requiredModels();
    case Repo::canary1bV2:
        return Canary::requiredModels(is("int8")   ? CanaryPrecision::int8
                                      : is("fp16") ? CanaryPrecision::fp16
                                                   : CanaryPrecision::int4);
    case Repo::styletts2:
        if (is("all")) return StyleTTS2::allModels();
        if (is("t64")) return StyleTTS2::bucketModels(64);
        if (is("t128")) return StyleTTS2::bucketModels(128);
        if (is("t256")) return StyleTTS2::bucketModels(256);
        return StyleTTS2::requiredModels();
    case Repo::supertonic3:
        return Supertonic3::requiredFiles(variant);
    case Repo::neuTts:
        return NeuTts::requiredModels();
    case Repo::luxtts:
        return LuxTts::requiredFiles(variant);
    case Repo::cantrelMicro:
    case Repo::cantrelNano:
        return Cantrel::requiredModels();
    }
    return VAD::requiredModels();
}

}  // namespace sonwright::ModelNames
