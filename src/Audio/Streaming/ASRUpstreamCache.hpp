#pragma once

#include "Audio/ChannelAudioSource.hpp"
#include "Audio/StreamingAsrResult.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere {

// The complete recognition result of one channel of a recording on disk, found by a digest of its
// samples and accepted only while a fingerprint of every setting that shapes decoding is unchanged.
// Off unless QUILLMERE_ASR_CACHE_DIR names a folder. Files "<digest>.asr.json" are outside input:
// anything that does not read back exactly as written is a miss, never a failure.
struct ASRUpstreamCache {
    ASRUpstreamCache() = delete;

    struct Hit {
        std::vector<StreamingAsrResult> results;
        std::vector<float> vadProbabilities;
    };

    static constexpr int schemaVersion = 3;

    // The folder, read from the environment on every call; none when caching is off.
    static std::optional<std::filesystem::path> cacheDir();
    // SHA-256 of the samples' little-endian IEEE bytes, as 64 lower-case hexadecimal digits.
    static std::string contentHash(std::span<const float> samples);
    static std::string contentHash(const ChannelAudioSource& source);
    // "parakeet-tdt-0.6b-v3" and the cache suffix of the process's encoder variant.
    static std::string asrModelID();
    // Every setting that shapes decoding, in one text; the override replaces the default seam probe.
    static std::string configFingerprint(const std::optional<std::string>& seamProbeOverride);

    static std::optional<Hit> load(std::span<const float> samples, const std::filesystem::path& cacheDir);
    static void store(std::span<const float> samples, const std::filesystem::path& cacheDir,
                      const std::vector<StreamingAsrResult>& results, const std::vector<float>& vadProbabilities);

    // The text of a setting in a fingerprint: the shortest decimal that reads back to the same value
    // at its precision, ".0" after whole values, exponent form below 0.0001 ("1e-05").
    static std::string numberText(float value);
    static std::string numberText(double value);
};

}  // namespace quillmere
