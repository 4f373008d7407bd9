#pragma once

#include "Sonwright/ASR/TdtConfig.hpp"

#include <cstdint>
#include <optional>

namespace sonwright {

// How an AsrManager recognizes. Fixed at construction; safe to share between threads.
class ASRConfig {
public:
    // The settings, for construction with designated initializers.
    struct Fields {
        std::int64_t sampleRate = 16000;
        TdtConfig tdtConfig = TdtConfig::defaultConfig();
        std::int64_t encoderHiddenSize = 1024;
        // Chunk decoders long audio runs at once; stored as at least 1.
        std::int64_t parallelChunkConcurrency = 4;
        // Whether a long file may be read from disk in pieces instead of whole.
        bool streamingEnabled = true;
        // Resampled length in samples above which a file goes the disk-backed way (30 s).
        std::int64_t streamingThreshold = 480000;
        // Forces mel context at chunk edges; absent lets chunked decoding decide by model version.
        std::optional<bool> melChunkContextOverride = std::nullopt;
        bool dualDecodeArbitration = false;
        bool seamGapRepair = true;
        // Smallest silent gap inside speech the seam repair examines; stored as at least 0.5 s.
        double seamGapRepairMinGapSeconds = 1.5;
    };

    ASRConfig() : ASRConfig(Fields{}) {}
    explicit ASRConfig(Fields fields);

    static const ASRConfig& defaultConfig();

    std::int64_t sampleRate() const { return fields_.sampleRate; }
    const TdtConfig& tdtConfig() const { return fields_.tdtConfig; }
    std::int64_t encoderHiddenSize() const { return fields_.encoderHiddenSize; }
    std::int64_t parallelChunkConcurrency() const { return fields_.parallelChunkConcurrency; }
    bool streamingEnabled() const { return fields_.streamingEnabled; }
    std::int64_t streamingThreshold() const { return fields_.streamingThreshold; }
    const std::optional<bool>& melChunkContextOverride() const { return fields_.melChunkContextOverride; }
    bool dualDecodeArbitration() const { return fields_.dualDecodeArbitration; }
    bool seamGapRepair() const { return fields_.seamGapRepair; }
    double seamGapRepairMinGapSeconds() const { return fields_.seamGapRepairMinGapSeconds; }
    // The override when present, else true.
    bool melChunkContext() const { return fields_.melChunkContextOverride.value_or(true); }

    const Fields& fields() const { return fields_; }

private:
    Fields fields_;
};

}  // namespace sonwright
