#pragma once

#include "Audio/ChannelAudioSource.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// Loudness measures of a channel's 16 kHz samples on the voice-activity chunk grid (4096 samples,
// 0.256 s) and on a 100 ms energy envelope, in dBFS with a -200 dBFS floor for silence.
struct ChannelLevelMeasures {
    ChannelLevelMeasures() = delete;

    static constexpr std::int64_t chunkSamples = 4096;
    static constexpr double chunkSeconds = 0.256;
    static constexpr std::int64_t envelopeBinSamples = 1600;
    static constexpr double envelopeBinSeconds = 0.1;

    // One value per whole chunk; a trailing partial chunk gets none.
    static std::vector<float> computeChunkRMSDb(std::span<const float> samples);
    static std::vector<float> computeChunkPeakDb(std::span<const float> samples);
    // The same over the source's first min(count, available) samples, read in place.
    static std::vector<float> computeChunkRMSDb(const ChannelAudioSource& source, std::int64_t count);
    static std::vector<float> computeChunkPeakDb(const ChannelAudioSource& source, std::int64_t count);

    // Mean square per 100 ms bin (linear power); the last bin may be partial.
    static std::vector<float> computeEnergyEnvelope(std::span<const float> samples);
    static std::vector<float> computeEnergyEnvelope(const ChannelAudioSource& source, std::int64_t count);

    // The time-weighted level of [startTime, endTime) from the envelope; -80 dBFS for silence;
    // nothing for an empty or inverted span, or one no bin overlaps.
    static std::optional<float> rmsDbfs(const std::vector<float>& envelope, double startTime, double endTime);

    // The largest probability of chunks startIdx - hangoverChunks ... endIdx + hangoverChunks; 0
    // when none lies in the array.
    static float vadPeakInWindow(std::int64_t startIdx, std::int64_t endIdx, const std::vector<float>& probs,
                                 std::int64_t hangoverChunks);
};

}  // namespace quillmere
