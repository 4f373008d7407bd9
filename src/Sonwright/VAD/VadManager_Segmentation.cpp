#include "Sonwright/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright {

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    const auto results = processAudioSamples(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    if (results.empty() || totalSamples <= 0) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& r : results) probabilities.push_back(r.probability);
    const float threshold = config.effectivePositiveThreshold(config_.defaultThreshold);
    std::vector<VadSegment> segments;
    for (const auto& range : detectSpeechSampleRanges(probabilities, totalSamples, threshold, config)) {
        const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
        const std::int64_t end = std::clamp<std::int64_t>(range.end, start, totalSamples);
        segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
    }
    return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const auto& segment : segmentSpeech(samples, config)) {
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                          std::int64_t length, float threshold,
                                                                          const VadSegmentationConfig& config) {
    std::vector<SampleRange> ranges;
    if (probabilities.empty()) return ranges;
    const std::int64_t minSpeech = truncatedSamples(config.minSpeechDuration, sampleRate);
    const std::int64_t pad = truncatedSamples(config.speechPadding, sampleRate);
    std::optional<std::int64_t> maxSpeech;
    if (!std::isinf(config.maxSpeechDuration)) {
        maxSpeech =
            std::max<std::int64_t>(0, truncatedSamples(config.maxSpeechDuration, sampleRate) - chunkSize - 2 * pad);
    }
    const std::int64_t minSilence = truncatedSamples(config.minSilenceDuration, sampleRate);
    const std::int64_t minSilenceAtMax = truncatedSamples(config.minSilenceAtMaxSpeech, sampleRate);
    const float negative =
        config.negativeThreshold ? *config.negativeThreshold : config.effectiveNegativeThreshold(threshold);

    bool triggered = false;
    std::int64_t start = 0;
    std::optional<std::int64_t> tempEnd;
    std::optional<float> lowest;
    std::vector<CandidateSilence> candidates;

    // Counts a silence that has lasted long enough and closes a region; both return whether
    // the chunk is done with.
    auto silenceCheck = [&](std::int64_t cur, float p, bool alreadyMarked) {
        if (!alreadyMarked) {
            if (p >= negative) return;
            if (!tempEnd) tempEnd = cur;
            lowest = lowest ? std::min(*lowest, p) : p;
        }
        if (cur - *tempEnd < minSilence) return;
        if (*tempEnd - start >= minSpeech && *tempEnd > start) ranges.push_back({start, std::min(*tempEnd, length)});
        triggered = false;
        tempEnd.reset();
        lowest.reset();
        candidates.clear();
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const std::int64_t cur = static_cast<std::int64_t>(i) * chunkSize;
        const float p = probabilities[i];
        if (p >= threshold) {
            if (tempEnd && cur - *tempEnd > minSilenceAtMax) {
                candidates.push_back({*tempEnd, cur - *tempEnd, lowest.value_or(1.0f)});
            }
            tempEnd.reset();
            lowest.reset();
            if (!triggered) {
                triggered = true;
                start = cur;
                continue;
            }
        } else if (!triggered) {
            continue;
        }

        // Length check: a region grown past the maximum is cut at its best silence.
        if (maxSpeech && cur - start > *maxSpeech) {
            std::optional<std::int64_t> silenceEnd;
            std::int64_t cutPoint = cur;
            if (!candidates.empty()) {
                const CandidateSilence* chosen = nullptr;
                for (const auto& c : candidates) {
                    if (c.minProbability <= config.silenceThresholdForSplit &&
                        (!chosen || c.duration > chosen->duration)) {
                        chosen = &c;
                    }
                }
                if (!chosen && config.useMaxPossibleSilenceAtMaxSpeech) {
                    for (const auto& c : candidates) {
                        if (!chosen || c.duration > chosen->duration) chosen = &c;
                    }
                }
                if (!chosen) chosen = &candidates.back();
                cutPoint = chosen->start;
                silenceEnd = chosen->start + chosen->duration;
            }
            if (cutPoint - start >= minSpeech && cutPoint > start)
                ranges.push_back({start, std::min(cutPoint, length)});
            candidates.clear();
            if (!silenceEnd || *silenceEnd >= cur) {
                triggered = false;
                tempEnd.reset();
                lowest.reset();
                continue;
            }
            start = *silenceEnd;
            if (p >= negative) {
                tempEnd.reset();
                lowest.reset();
                continue;
            }
            tempEnd = cur;
            lowest = p;
            silenceCheck(cur, p, true);
            continue;
        }
        silenceCheck(cur, p, false);
    }
    // A region still open at the end runs to the end of the audio.
    if (triggered && start < length && length - start >= minSpeech) ranges.push_back({start, length});
    if (ranges.empty()) return ranges;

    // Padding, shared between neighbours closer than twice the padding.
    ranges.front().start = std::max<std::int64_t>(0, ranges.front().start - pad);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i + 1 < ranges.size()) {
            const std::int64_t gap = ranges[i + 1].start - ranges[i].end;
            const std::int64_t share = gap < 2 * pad ? gap / 2 : pad;
            ranges[i].end = std::min(ranges[i].end + share, length);
            ranges[i + 1].start = std::max<std::int64_t>(0, ranges[i + 1].start - share);
        } else {
            ranges[i].end = std::min(ranges[i].end + pad, length);
        }
    }
    std::vector<SampleRange> padded;
    for (const auto& r : ranges) {
        const std::int64_t s = std::clamp<std::int64_t>(r.start, 0, length);
        const std::int64_t e = std::max(std::min(r.end, length), s);
        if (s < e) padded.push_back({s, e});
    }
    return padded;
}

}  // namespace sonwright
