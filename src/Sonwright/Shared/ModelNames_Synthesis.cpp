#include "Sonwright/Shared/ModelNames.hpp"

#include <cstdlib>

namespace sonwright::ModelNames {

namespace {
using Names = std::set<std::string>;

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : "flowlm_step.mlmodelc";
}

const Names& PocketTTS::requiredModels() {
    static const Names names{condPrefillFile, flowlmStepFile(), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
    return names;
}

Names PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
    case PocketTtsModelPlacement::ane:
        return {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
    case PocketTtsModelPlacement::aneState:
        return {pocketStateFile, mimiDecoderFile, constantsBinDir};
    case PocketTtsModelPlacement::gpu:
        break;
    }
    return {condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
}

const Names& StyleTTS2::requiredModels() {
    static const Names names{
        textEncoderFile,       bertFile,       refEncoderFile,     fusedDiffusionSamplerFile, durationPredictorFile,
        fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile};
    return names;
}

const Names& StyleTTS2::allModels() {
    static const Names names = [] {
        Names all = requiredModels();
        for (std::int64_t bucket : {64, 128, 256}) {
            auto pair = bucketModels(bucket);
            all.insert(pair.begin(), pair.end());
        }
        return all;
    }();
    return names;
}

Names StyleTTS2::bucketModels(std::int64_t tokens) {
    if (tokens != 64 && tokens != 128 && tokens != 256) return {};
    const std::string suffix = "_t" + std::to_string(tokens) + ".mlmodelc";
    return {bert + suffix, fusedDiffusionSampler + suffix};
}

const Names& Supertonic3::requiredModels() {
    static const Names names{textEncoderFile, durationPredictorFile, vectorEstimatorFile(), vocoderFile};
    return names;
}

const Names& Supertonic3::requiredFiles() {
    static const Names names = [] {
        Names all = requiredModels();
        all.insert(companionFiles().begin(), companionFiles().end());
        return all;
    }();
    return names;
}

const Names& Supertonic3::sharedModelFiles() {
    static const Names names{textEncoderFile, durationPredictorFile, vocoderFile};
    return names;
}

const Names& Supertonic3::companionFiles() {
    static const Names names{configFile, unicodeIndexerFile};
    return names;
}

std::string Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                             const std::optional<std::int64_t>& bucket) {
    std::string name = vectorEstimator;
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}

std::string Supertonic3::vectorEstimatorFile(const std::optional<std::string>& precisionSuffix,
                                             const std::optional<std::int64_t>& bucket) {
    std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    if (precisionSuffix || bucket) file = variantsSubdir + "/" + file;
    return file;
}

Names Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
    Names names = sharedModelFiles();
    names.insert(companionFiles().begin(), companionFiles().end());
    if (veVariant && startsWith(*veVariant, "dyn-")) {
        names.insert(vectorEstimatorFile(veVariant->substr(4)));
    } else if (veVariant && startsWith(*veVariant, "ane-")) {
        for (std::int64_t bucket : aneBuckets) names.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        names.insert(vectorEstimatorFile());
    }
    return names;
}

const Names& Cantrel::requiredModels() {
    static const Names names{encoderFile};
    return names;
}

std::string Cantrel::synthesizerFile(std::int64_t frames) {
    return "synthesizer_f" + std::to_string(frames) + ".mlmodelc";
}

std::optional<std::string> LuxTts::variantOverride() {
    const char* value = std::getenv("SONWRIGHT_LUXTTS_VARIANT");
    if (!value) return std::nullopt;
    std::string text(value);
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && isSpace(text[first])) ++first;
    text.erase(0, first);
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (text == gpuVariant || text == aneVariant) return text;
    return std::nullopt;
}

std::string LuxTts::defaultVariant() { return variantOverride().value_or(gpuVariant); }

std::string LuxTts::textEncoderFile(const std::string& variant) { return variant + "/TextEncoder.mlmodelc"; }

std::string LuxTts::fmDecoderFile(const std::string& variant) { return variant + "/FmDecoder.mlmodelc"; }

Names LuxTts::requiredFiles(const std::optional<std::string>& variant) {
    const std::string used = variant ? *variant : defaultVariant();
    return {textEncoderFile(used), fmDecoderFile(used), vocoder282File, vocoder555File, tokensFile, configFile};
}

const Names& NeuTts::requiredModels() {
    static const Names names{prefillFile, decodeFile, codecFile};
    return names;
}

const Names& KokoroAne::requiredCoreMLModels() {
    static const Names names{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
    return names;
}

const Names& KokoroAne::requiredModels() {
    static const Names names = [] {
        Names all = requiredCoreMLModels();
        all.insert({vocab, defaultVoiceFile});
        return all;
    }();
    return names;
}

const Names& KokoroAne::requiredModelsZh() {
    static const Names names = [] {
        Names all = requiredCoreMLModels();
        all.insert({vocab, defaultVoiceFileZh, g2pwModelZh});
        return all;
    }();
    return names;
}

const Names& KokoroAne::requiredModelsJa() {
    static const Names names = [] {
        Names all = requiredCoreMLModels();
        all.insert({vocab, defaultVoiceFileJa});
        return all;
    }();
    return names;
}

const Names& G2P::requiredModels() {
    static const Names names{encoderFile, decoderFile, vocabularyFile};
    return names;
}

const Names& MultilingualG2P::requiredModels() {
    static const Names names{encoderFile, decoderFile};
    return names;
}

}  // namespace sonwright::ModelNames
