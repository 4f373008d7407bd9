#include "Sonwright/Shared/ModelNames.hpp"

namespace sonwright::ModelNames {

namespace {
using Names = std::set<std::string>;

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

const Names& CTC::requiredModels() {
    static const Names names{melSpectrogramPath, audioEncoderPath};
    return names;
}

const Names& ParakeetEOU::requiredModels() {
    static const Names names{encoderFile, decoderFile, jointFile, vocab};
    return names;
}

const Names& NemotronStreaming::requiredModels() {
    static const Names names{preprocessorFile, encoderInt8File, decoderFile, jointFile,
                             decoderJointFile, tokenizer,       metadata};
    return names;
}

std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision, const std::string& contextSuffix) {
    return "parakeet_unified_encoder_streaming_" + contextSuffix +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

std::string ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}

Names ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
    Names names{decoderFile, jointDecisionFile, vocab, metadata};
    if (variant && startsWith(*variant, "offline")) {
        names.insert(endsWith(*variant, "fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
    }
    return names;
}

Names Canary::requiredModels(CanaryPrecision precision) {
    switch (precision) {
    case CanaryPrecision::fp16:
        return {preprocessorFile, projectionFile, encoder + ".mlmodelc", decoder + ".mlmodelc", vocabularyFile};
    case CanaryPrecision::int8:
        return {preprocessorFile, projectionFile, encoderInt8 + ".mlmodelc", decoderInt8 + ".mlmodelc", vocabularyFile};
    case CanaryPrecision::int4:
        break;
    }
    return {preprocessorFile, projectionFile, encoderInt4 + ".mlmodelc", decoderInt4 + ".mlmodelc", vocabularyFile};
}

const Names& CohereTranscribe::requiredModels() {
    static const Names names{encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab};
    return names;
}

const Names& CohereTranscribe::requiredModelsLegacy() {
    static const Names names{encoderCompiledFile, decoderCacheExternalCompiledFile, vocab};
    return names;
}

const Names& ParaformerZh::requiredModels() {
    static const Names names{preprocessorFile, encoderFile, encoderInt8File,
                             cifAlphasFile,    decoderFile, decoderInt8File};
    return names;
}

const Names& SenseVoice::requiredModels() {
    static const Names names{preprocessorFile, encoderFile};
    return names;
}

Names SenseVoice::requiredModels(const std::optional<std::string>& precision) {
    if (precision == "int8") return {preprocessorFile, encoderInt8File};
    if (precision == "fp32") return {preprocessorFile, encoderFp32File};
    return {preprocessorFile, encoderFile};
}

}  // namespace sonwright::ModelNames
