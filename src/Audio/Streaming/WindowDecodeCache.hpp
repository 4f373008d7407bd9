#pragma once

#include "Audio/DigitRunVerbalizer.hpp"
#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/StreamingToken.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere {

// The result of decoding one window, on disk: its tokens and the pass state later steps read from
// the decoder (blank ratio, blank runs, digit-run evidence). A window decoded again with the same
// samples, parameters and settings is served from the file instead. Off unless
// QUILLMERE_WINDOW_CACHE_DIR names a folder. Files are outside input: one that does not read back
// whole is a miss, never a failure.
struct WindowDecodeCache {
    WindowDecodeCache() = delete;

    struct Hit {
        std::vector<StreamingToken> tokens;
        float blankRatio = 0;
        std::vector<AccelerateTdtDecoder::BlankRun> blankRuns;
        std::vector<DigitRunVerbalizer::Evidence> digitRunEvidence;
    };

    // The folder, read from the environment on every access; none when caching is off.
    static std::optional<std::filesystem::path> directory();
    // Everything besides the window's own inputs that shapes its decode; the worker passes 4.
    static std::string fingerprint(std::int64_t lookaheadCap);
    // The window's key: SHA-256 of its samples' little-endian bytes, then of the descriptor
    // "|<decode start>|<last chunk>|<warm-up emission frame or -1>[|[<teacher ids>]]|<fingerprint>".
    static std::string key(std::span<const float> samples, std::int64_t decodeStartFrame, bool isLastChunk,
                           std::optional<std::int64_t> warmupEmitFromFrame,
                           const std::vector<std::int64_t>& teacherTokens);

    // The entry of a key, when the folder is set and its file reads back whole.
    static std::optional<Hit> load(const std::string& key);
    // Puts a hit's pass state back into the decoder that would have decoded the window.
    static void restore(const Hit& hit, AccelerateTdtDecoder& decoder);
    // Writes the entry; never fails (nothing is written when the folder is not set, a number is
    // not finite or the write fails).
    static void store(const std::string& key, const std::vector<StreamingToken>& tokens, float blankRatio,
                      const std::vector<AccelerateTdtDecoder::BlankRun>& blankRuns,
                      const std::vector<DigitRunVerbalizer::Evidence>& digitRuns);
};

}  // namespace quillmere
