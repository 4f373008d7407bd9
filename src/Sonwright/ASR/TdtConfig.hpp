#pragma once

#include <cstdint>
#include <vector>

namespace sonwright {

// Settings of the greedy token-and-duration transducer decode. Stored as given.
struct TdtConfig {
    bool includeTokenDuration = true;  // carried along; the greedy decoder does not read it
    // Tokens one encoder frame may emit before the decoder forces a one-frame advance; also the
    // number of probes of the last-window finalization.
    std::int64_t maxSymbolsPerStep = 10;
    // Frames to advance per duration class of the joint network (index = class).
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    std::int64_t blankId = 8192;
    std::int64_t boundarySearchFrames = 20;  // read by the duplicate-token removal, not the decoder
    std::int64_t maxTokensPerChunk = 150;
    std::int64_t consecutiveBlankLimit = 5;

    static const TdtConfig& defaultConfig();

    bool operator==(const TdtConfig&) const = default;
};

namespace TdtDurationMapping {
// The frames a duration class advances; ASRError.processingFailed for a class outside the bins.
std::int64_t mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& durationBins);
}  // namespace TdtDurationMapping

}  // namespace sonwright
