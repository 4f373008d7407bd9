#pragma once

#include "Audio/TokenTiming.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Summaries of token streams and level arrays for the filters' debug lines, and a fingerprint that
// tells two runs' token streams apart in the logs.
struct TokenDiagnostics {
    TokenDiagnostics() = delete;

    struct PercentileSummary {
        float p10 = 0;
        float p50 = 0;
        float p90 = 0;
        float max = 0;
        bool operator==(const PercentileSummary&) const = default;
    };

    // Nearest-rank values of a sorted copy; all zero for no values.
    static PercentileSummary percentileSummary(const std::vector<float>& values);
    // "[0.0–0.1]=c0 [0.1–0.2]=c1 ..." for bins of width 0.1.
    static std::string formatUnitHistogram(const std::vector<std::int64_t>& counts);
    // FNV-1a (64 bits) over the lowercased texts and the start times in hundredths; 16 hex digits.
    static std::string tokenStreamFingerprint(const std::vector<TokenTiming>& tokens);

    // One summary line to the asr log, and with the token dump on, one line per token.
    static void logTokenSnapshot(std::string_view label, std::string_view source,
                                 const std::vector<TokenTiming>& tokens, bool tokenDump = tokenDumpEnabled());

    // QUILLMERE_TOKEN_DUMP is "1": read once from the environment.
    static bool tokenDumpEnabled();
};

}  // namespace quillmere
