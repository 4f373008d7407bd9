#include "Sonwright/ASR/ChunkProcessor.hpp"

#include "Core/Text.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace sonwright {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
// Restored tokens within this many frames of the word beside the gap repeat it.
constexpr std::int64_t anchorFrames = 6;
constexpr int maxGapsTried = 32;
constexpr int maxPasses = 3;

struct Anchor {
    std::int64_t id;
    std::int64_t timestamp;
};

}  // namespace

float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> levels;
    for (std::int64_t block = 0; (block + 1) * frameSamples <= totalSamples_; ++block) {
        const auto samples = read(block * frameSamples, frameSamples);
        float sum = 0;
        for (float s : samples) sum += s * s;
        if (sum != 0) levels.push_back(std::sqrt(sum / static_cast<float>(frameSamples)));
    }
    if (levels.empty()) return 0.008f;
    std::sort(levels.begin(), levels.end());
    const std::size_t n = levels.size();
    const float percentile = levels[std::min(n - 1, static_cast<std::size_t>(0.75 * static_cast<double>(n)))];
    return std::clamp(0.3f * percentile, 0.0005f, 0.008f);
}

double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    std::int64_t count = 0;
    for (std::int64_t block = from; block + frameSamples <= to; block += frameSamples) {
        if (std::sqrt(meanSquare(block, block + frameSamples)) > threshold) ++count;
    }
    return static_cast<double>(count) * ASRConstants::secondsPerEncoderFrame;
}

TokenList ChunkProcessor::repairSeamGaps(const TokenList& tokens, AsrManager& manager, std::int64_t decoderLayers,
                                         std::int64_t maxModelSamples, double minGapSeconds, float speechRmsThreshold,
                                         const std::optional<std::set<std::int64_t>>& spliceSafeTokenIds,
                                         const Vocabulary& vocabulary, std::optional<Language> language,
                                         const std::stop_token& stop) const {
    if (tokens.size() < 2) return tokens;
    const auto minGapFrames =
        std::max<std::int64_t>(2, static_cast<std::int64_t>(minGapSeconds / ASRConstants::secondsPerEncoderFrame));
    const std::int64_t window =
        std::max(frameSamples, (maxModelSamples - ASRConstants::melHopSize) / frameSamples * frameSamples);
    const std::int64_t total = totalSamples_;

    auto piece = [&](std::int64_t id) -> const std::string* {
        auto it = vocabulary.find(id);
        return it == vocabulary.end() ? nullptr : &it->second;
    };
    // A token that carries a word: its text is missing, empty, or has more than punctuation and symbols.
    auto isWordToken = [&](std::int64_t id) {
        const std::string* text = piece(id);
        return !text || !isPunctuationOrSymbols(*text);
    };
    auto repeats = [&](const TokenTuple& candidate, const Anchor& anchor) {
        bool same = candidate.token == anchor.id;
        if (!same) {
            const std::string *a = piece(candidate.token), *b = piece(anchor.id);
            same = a && b && quillmere::text::lowercased(*a) == quillmere::text::lowercased(*b);
        }
        return same && std::llabs(candidate.timestamp - anchor.timestamp) <= anchorFrames;
    };
    auto isSafe = [&](std::int64_t id) { return spliceSafeTokenIds->count(id) != 0; };

    // The tokens of a re-decoded window that fall inside the gap between list[k] and list[k + 1].
    auto restoredRun = [&](const TdtHypothesis& h, std::int64_t encoderLength, const TokenList& list, std::size_t k,
                           std::int64_t gapStart, std::int64_t gapEnd) -> TokenList {
        if (h.ySequence.empty() || encoderLength == 0) return {};
        if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size()) return {};
        const bool withDurations = h.tokenDurations.size() == h.ySequence.size();

        std::size_t left = k;
        while (left > 0 && !isWordToken(list[left].token)) --left;
        std::size_t right = k + 1;
        while (right + 1 < list.size() && !isWordToken(list[right].token)) ++right;
        const Anchor leftAnchor{list[left].token, list[left].timestamp};
        const Anchor rightAnchor{list[right].token, list[right].timestamp};

        TokenList run;
        for (std::size_t i = 0; i < h.ySequence.size(); ++i) {
            if (gapStart < h.timestamps[i] && h.timestamps[i] < gapEnd - 1) {
                run.push_back(
                    {h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], withDurations ? h.tokenDurations[i] : 0});
            }
        }
        auto dropFront = [&](auto&& condition) {
            std::size_t n = 0;
            while (n < run.size() && condition(run[n])) ++n;
            run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
        };
        if (spliceSafeTokenIds) dropFront([&](const TokenTuple& t) { return !isSafe(t.token); });
        dropFront([&](const TokenTuple& t) { return repeats(t, leftAnchor); });
        while (!run.empty() && repeats(run.back(), rightAnchor)) run.pop_back();
        if (spliceSafeTokenIds) {
            dropFront([&](const TokenTuple& t) {
                const std::string* text = piece(t.token);
                return !isSafe(t.token) || (text && isPunctuationOrSymbols(*text));
            });
        }
        return run;
    };

    TokenList list = tokens;
    std::set<std::int64_t> tried;
    int gapsTried = 0;
    for (int pass = 0; pass < maxPasses; ++pass) {
        TokenList restored;
        for (std::size_t k = 0; k + 1 < list.size(); ++k) {
            if (gapsTried >= maxGapsTried) break;
            const std::int64_t gapStart = list[k].timestamp + std::max<std::int64_t>(1, list[k].duration);
            const std::int64_t gapEnd = list[k + 1].timestamp;
            if (gapEnd - gapStart < minGapFrames || tried.count(gapStart)) continue;
            const std::int64_t a = gapStart * frameSamples;
            const std::int64_t b = std::min(total, gapEnd * frameSamples);
            if (a >= b) continue;
            if (speechLikeSeconds(a, b, speechRmsThreshold) < 0.5) continue;
            tried.insert(gapStart);
            ++gapsTried;

            for (const std::int64_t candidate : {a, (a + b) / 2 - window / 2}) {
                const std::int64_t start =
                    std::max<std::int64_t>(0, std::min(total - window, candidate)) / frameSamples * frameSamples;
                const std::int64_t end = std::min(total, start + window);
                if (start >= end) continue;
                TdtDecoderState state = TdtDecoderState::make(decoderLayers);
                state.reset();
                std::vector<float> samples = read(start, end - start);
                const auto count = static_cast<std::int64_t>(samples.size());
                if (count < maxModelSamples) samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
                TdtWindowOptions options;
                options.isLastChunk = start + window >= total;
                options.globalFrameOffset = start / frameSamples;
                options.language = language;
                const auto frames = static_cast<std::int64_t>(
                    std::ceil(static_cast<double>(count) / static_cast<double>(frameSamples)));
                auto [hypothesis, encoderLength] =
                    manager.executeMLInferenceWithTimings(samples, count, frames, state, options, stop);
                TokenList run = restoredRun(hypothesis, encoderLength, list, k, gapStart, gapEnd);
                if (run.empty()) continue;
                logger_.info(fmt::format("Seam-gap repair: recovered {} tokens in {:.2f}s\u2013{:.2f}s gap", run.size(),
                                         static_cast<double>(gapStart) * ASRConstants::secondsPerEncoderFrame,
                                         static_cast<double>(gapEnd) * ASRConstants::secondsPerEncoderFrame));
                restored.insert(restored.end(), run.begin(), run.end());
                break;
            }
        }
        if (restored.empty()) break;
        list.insert(list.end(), restored.begin(), restored.end());
        std::stable_sort(list.begin(), list.end(),
                         [](const TokenTuple& x, const TokenTuple& y) { return x.timestamp < y.timestamp; });
    }
    return list;
}

}  // namespace sonwright
