#include "Sonwright/Shared/ModelNames.hpp"

#include "Core/EnumText.hpp"
#include "Sonwright/Shared/SortformerConfig.hpp"

namespace sonwright::ModelNames {

namespace {
using Names = std::set<std::string>;
}  // namespace

std::string Sortformer::rawValue(ModelPrecision precision) {
    return precision == ModelPrecision::palettized ? "palettized" : "fp16";
}

std::optional<Sortformer::ModelPrecision> Sortformer::modelPrecisionFromRawValue(std::string_view text) {
    for (auto precision : allPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

std::string Sortformer::subdirectory(ModelPrecision precision) { return "v3/" + rawValue(precision); }

std::string Sortformer::name(Variant variant) {
    static constexpr quillmere::EnumTextTable<Variant, 7> kTexts{{
        {Variant::fastV2, "Sortformer_v2"},
        {Variant::fastV2_1, "Sortformer_v2.1"},
        {Variant::balancedV2, "SortformerNvidiaLow_v2"},
        {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1"},
        {Variant::highContextV2, "SortformerNvidiaHigh_v2"},
        {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1"},
        {Variant::efficientV2_1, "SortformerEfficient_v2.1"},
    }};
    return std::string(quillmere::enumText(kTexts, variant, "Sortformer_v2.1"));
}

std::string Sortformer::fileName(Variant variant, ModelPrecision precision) {
    return subdirectory(precision) + "/" + name(variant) + ".mlmodelc";
}

SortformerConfig Sortformer::defaultConfiguration(Variant variant) {
    SortformerConfig config;
    config.modelVariant = variant;
    switch (variant) {
    case Variant::fastV2:
    case Variant::fastV2_1:
        break;
    case Variant::balancedV2:
    case Variant::balancedV2_1:
        config.fifoLen = 188;
        config.spkcacheUpdatePeriod = 144;
        break;
    case Variant::highContextV2:
    case Variant::highContextV2_1:
        config.chunkLen = 340;
        config.chunkRightContext = 40;
        config.spkcacheUpdatePeriod = 340;
        break;
    case Variant::efficientV2_1:
        config.chunkLen = 25;
        break;
    }
    return config;
}

bool Sortformer::isCompatible(Variant variant, const SortformerConfig& config) {
    const SortformerConfig expected = defaultConfiguration(variant);
    const std::int64_t expectedWindow = (expected.chunkLen + 1 + expected.chunkRightContext) * 8;
    std::int64_t frames = 0;
    std::int64_t window = 0;
    if (__builtin_add_overflow(config.chunkLen, config.chunkLeftContext, &frames) ||
        __builtin_add_overflow(frames, config.chunkRightContext, &frames) ||
        __builtin_mul_overflow(frames, config.subsamplingFactor, &window)) {
        return false;
    }
    return window == expectedWindow && config.fifoLen == expected.fifoLen && config.spkcacheLen == 188;
}

const Names& Sortformer::requiredModels() {
    static const Names names = [] {
        Names all;
        for (auto variant : allVariants) all.insert(fileName(variant));
        return all;
    }();
    return names;
}

std::string Sortformer::bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

std::optional<std::string> Sortformer::bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

std::string Sortformer::offlineBundle(ModelPrecision precision) {
    return subdirectory(precision) + "/" + offlineModelName + ".mlmodelc";
}

std::string LSEEND::name(Variant variant) {
    static constexpr quillmere::EnumTextTable<Variant, 4> kTexts{{
        {Variant::ami, "ls_eend_ami"},
        {Variant::callhome, "ls_eend_ch"},
        {Variant::dihard2, "ls_eend_dih2"},
        {Variant::dihard3, "ls_eend_dih3"},
    }};
    return std::string(quillmere::enumText(kTexts, variant, "ls_eend_dih3"));
}

Repo LSEEND::repo(Variant variant) {
    switch (variant) {
    case Variant::ami:
        return Repo::lseendAmi;
    case Variant::callhome:
        return Repo::lseendCallHome;
    case Variant::dihard2:
        return Repo::lseendDihard2;
    case Variant::dihard3:
        return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

std::optional<LSEEND::StepSize> LSEEND::stepSizeFromRawValue(int rawValue) {
    if (rawValue < 1 || rawValue > 5) return std::nullopt;
    return static_cast<StepSize>(rawValue);
}

std::string LSEEND::description(StepSize step) { return std::to_string(static_cast<int>(step) * 100) + "ms"; }

std::string LSEEND::name(Variant variant, StepSize step) { return name(variant) + "_" + description(step); }

std::string LSEEND::fileName(Variant variant, StepSize step) {
    return description(step) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> LSEEND::bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

const std::vector<std::string>& LSEEND::defaultBundle() {
    static const std::vector<std::string> names = bundle(defaultVariant, defaultStep);
    return names;
}

const Names& LSEEND::requiredModels() {
    static const Names names = [] {
        Names all;
        for (auto variant : allVariants) {
            for (auto step : allStepSizes) all.insert(fileName(variant, step));
        }
        return all;
    }();
    return names;
}

const Names& CampPlus::requiredModels() {
    static const Names names{preprocessorFile, modelFile};
    return names;
}

const Names& FsmnVad::requiredModels() {
    static const Names names{preprocessorFile, scorerFile};
    return names;
}

}  // namespace sonwright::ModelNames
