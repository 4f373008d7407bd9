#include "Audio/TokenFilters/ChannelLevelMeasures.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

float rootMeanSquare(std::span<const float> block) {
    double sum = 0;
    for (const float x : block) sum += static_cast<double>(x) * x;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(block.size())));
}

float largestMagnitude(std::span<const float> block) {
    float peak = 0;
    for (const float x : block) peak = std::max(peak, std::fabs(x));
    return peak;
}

// Digital silence (anything at or below 1e-10) becomes the -200 dBFS floor.
template <class Measure>
std::vector<float> chunkLevels(std::span<const float> samples, Measure measure) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < ChannelLevelMeasures::chunkSamples) return {};
    const std::int64_t chunks = count / ChannelLevelMeasures::chunkSamples;
    std::vector<float> levels(static_cast<std::size_t>(chunks));
    for (std::int64_t k = 0; k < chunks; ++k) {
        const float x = measure(samples.subspan(static_cast<std::size_t>(k * ChannelLevelMeasures::chunkSamples),
                                                static_cast<std::size_t>(ChannelLevelMeasures::chunkSamples)));
        levels[static_cast<std::size_t>(k)] = 20.0f * std::log10(std::max(x, 1e-10f));
    }
    return levels;
}

std::span<const float> firstSamples(std::span<const float> all, std::int64_t count) {
    return all.first(
        static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(all.size()))));
}

}  // namespace

std::vector<float> ChannelLevelMeasures::computeChunkRMSDb(std::span<const float> samples) {
    return chunkLevels(samples, rootMeanSquare);
}

std::vector<float> ChannelLevelMeasures::computeChunkPeakDb(std::span<const float> samples) {
    return chunkLevels(samples, largestMagnitude);
}

std::vector<float> ChannelLevelMeasures::computeChunkRMSDb(const ChannelAudioSource& source, std::int64_t count) {
    return source.withUnsafeBufferPointer(
        [&](std::span<const float> all) { return computeChunkRMSDb(firstSamples(all, count)); });
}

std::vector<float> ChannelLevelMeasures::computeChunkPeakDb(const ChannelAudioSource& source, std::int64_t count) {
    return source.withUnsafeBufferPointer(
        [&](std::span<const float> all) { return computeChunkPeakDb(firstSamples(all, count)); });
}

std::vector<float> ChannelLevelMeasures::computeEnergyEnvelope(std::span<const float> samples) {
    const std::size_t count = samples.size();
    const auto bin = static_cast<std::size_t>(envelopeBinSamples);
    std::vector<float> envelope((count + bin - 1) / bin);
    for (std::size_t j = 0; j < envelope.size(); ++j) {
        const auto block = samples.subspan(j * bin, std::min(bin, count - j * bin));
        double sum = 0;
        for (const float x : block) sum += static_cast<double>(x) * x;
        envelope[j] = static_cast<float>(sum / static_cast<double>(block.size()));
    }
    return envelope;
}

std::vector<float> ChannelLevelMeasures::computeEnergyEnvelope(const ChannelAudioSource& source, std::int64_t count) {
    return source.withUnsafeBufferPointer(
        [&](std::span<const float> all) { return computeEnergyEnvelope(firstSamples(all, count)); });
}

std::optional<float> ChannelLevelMeasures::rmsDbfs(const std::vector<float>& envelope, double startTime,
                                                   double endTime) {
    const auto count = static_cast<std::int64_t>(envelope.size());
    if (count == 0 || !(startTime < endTime) || !(startTime < static_cast<double>(count) * envelopeBinSeconds)) {
        return std::nullopt;
    }
    const auto lo = std::max<std::int64_t>(static_cast<std::int64_t>(startTime / envelopeBinSeconds), 0);
    // An end far beyond the envelope is cut to its last bin before it is made an integer.
    const double endBin = std::min(endTime / envelopeBinSeconds, static_cast<double>(count - 1));
    const std::int64_t hi = std::min(count - 1, static_cast<std::int64_t>(endBin));
    if (hi < lo) return std::nullopt;
    double sum = 0;
    double weight = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
        const double binStart = static_cast<double>(j) * envelopeBinSeconds;
        const double overlap = std::min(binStart + envelopeBinSeconds, endTime) - std::max(binStart, startTime);
        if (overlap > 0) {
            sum += overlap * envelope[static_cast<std::size_t>(j)];
            weight += overlap;
        }
    }
    if (!(weight > 0)) return std::nullopt;
    const double mean = sum / weight;
    if (!(mean > 0)) return -80.0f;
    return static_cast<float>(20.0 * std::log10(std::sqrt(mean)));
}

float ChannelLevelMeasures::vadPeakInWindow(std::int64_t startIdx, std::int64_t endIdx, const std::vector<float>& probs,
                                            std::int64_t hangoverChunks) {
    const auto n = static_cast<std::int64_t>(probs.size());
    if (n == 0) return 0;
    const std::int64_t lo = std::max<std::int64_t>(startIdx - hangoverChunks, 0);
    const std::int64_t hi = std::min(endIdx + hangoverChunks, n - 1);
    float peak = 0;
    for (std::int64_t i = lo; i <= hi; ++i) peak = std::max(peak, probs[static_cast<std::size_t>(i)]);
    return peak;
}

}  // namespace quillmere
