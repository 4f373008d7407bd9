#include "Audio/EofSilenceTrim.hpp"

#include "Audio/StreamingTunables.hpp"
#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere {
namespace {

constexpr double kChunkSeconds = 0.256;
constexpr double kMinTrailingSilenceSeconds = 2.0;
constexpr double kSpanGapSeconds = 2.0;
constexpr double kLongestSingleWordSeconds = 2.5;

// Where the kept audio ends: the end of the last voiced chunk plus the hangover, never past the
// scored end; none without 2 s of scored silence after the last voiced chunk.
std::optional<double> silenceBoundary(const std::vector<float>& probabilities, float threshold,
                                      std::int64_t hangoverChunks) {
    const auto n = static_cast<std::int64_t>(probabilities.size());
    std::int64_t last = n - 1;
    while (last >= 0 && !(probabilities[static_cast<std::size_t>(last)] >= threshold)) --last;
    if (last < 0) return std::nullopt;
    const double scoredEnd = static_cast<double>(n) * kChunkSeconds;
    if (scoredEnd - static_cast<double>(last + 1) * kChunkSeconds < kMinTrailingSilenceSeconds) return std::nullopt;
    return std::min(static_cast<double>(last + 1 + hangoverChunks) * kChunkSeconds, scoredEnd);
}

bool hasContent(const std::string& word) {
    for (const char32_t scalar : text::scalars(word)) {
        if (text::isLetter(scalar) || text::isNumber(scalar)) return true;
    }
    return false;
}

std::string prefix(const std::string& logTag) { return "[EofSilenceTrim] [" + logTag + "] "; }

}  // namespace

bool EofSilenceTrim::dictationTrimEnabled() { return StreamingTunables::dictationTrimEnabledNow(); }

std::vector<StreamingToken> EofSilenceTrim::applyToTokens(const std::vector<StreamingToken>& tokens,
                                                          const std::vector<float>& vadProbs, float threshold,
                                                          std::int64_t hangoverChunks, bool enabled,
                                                          const std::string& logTag) {
    if (!enabled || tokens.empty()) return tokens;
    if (vadProbs.empty()) {
        Log::audio().debug([&] { return prefix(logTag) + "token trim active — no VAD probs, skipping"; });
        return tokens;
    }
    const double scoredEnd = static_cast<double>(vadProbs.size()) * kChunkSeconds;
    const auto keepUntil = silenceBoundary(vadProbs, threshold, hangoverChunks);
    if (!keepUntil) {
        Log::audio().debug([&] {
            return prefix(logTag) + fmt::format("token trim active — no qualifying trailing silence ({} chunks scored "
                                                "to {:.1f}s, last token {:.1f}s)",
                                                vadProbs.size(), scoredEnd, tokens.back().timeSeconds());
        });
        return tokens;
    }
    std::vector<StreamingToken> kept;
    kept.reserve(tokens.size());
    std::int64_t horizonKept = 0;
    std::optional<double> firstDropped;
    for (const auto& token : tokens) {
        const double time = token.timeSeconds();
        if (time >= scoredEnd) ++horizonKept;
        if (time < *keepUntil || time >= scoredEnd) {
            kept.push_back(token);
        } else if (!firstDropped) {
            firstDropped = time;
        }
    }
    if (!firstDropped) {
        Log::audio().debug([&] {
            return prefix(logTag) + fmt::format("token trim active — boundary {:.1f}s but no tokens past it "
                                                "(horizonKept={})",
                                                *keepUntil, horizonKept);
        });
        return tokens;
    }
    Log::audio().debug([&] {
        return prefix(logTag) + fmt::format("token trim — VAD keepUntil={:.1f}s, scoredEnd={:.1f}s, {} → {} tokens "
                                            "(dropped tail starting {:.1f}s, horizonKept={})",
                                            *keepUntil, scoredEnd, tokens.size(), kept.size(), *firstDropped,
                                            horizonKept);
    });
    return kept;
}

std::vector<TranscriptionWord> EofSilenceTrim::applyToWords(const std::vector<TranscriptionWord>& words,
                                                            const std::vector<float>& vadProbs, float threshold,
                                                            std::int64_t hangoverChunks, float minConfidenceFloor,
                                                            bool enabled, std::optional<double> speechFloorSec,
                                                            const std::string& logTag) {
    if (!enabled || words.empty()) return words;
    if (vadProbs.empty()) {
        Log::audio().debug([&] { return prefix(logTag) + "active — no VAD probs available"; });
        return words;
    }
    auto boundary = silenceBoundary(vadProbs, threshold, hangoverChunks);
    if (!boundary) {
        Log::audio().debug([&] {
            return prefix(logTag) +
                   fmt::format("active — no trailing silence (VAD), last word ends {:.1f}s", words.back().end);
        });
        return words;
    }
    double keepUntil = *boundary;
    auto raise = [&](double to, const char* why) {
        Log::audio().debug([&] {
            return prefix(logTag) + fmt::format("keepUntil raised {:.1f}s → {:.1f}s ({})", keepUntil, to, why);
        });
        keepUntil = to;
    };
    if (speechFloorSec && *speechFloorSec > keepUntil) raise(*speechFloorSec, "speech floor");

    std::vector<TranscriptionWord> trailing;
    for (const auto& word : words) {
        if (word.start >= keepUntil) trailing.push_back(word);
    }
    if (const auto speechEnd = genuineSpeechEnd(trailing, minConfidenceFloor); speechEnd && *speechEnd > keepUntil)
        raise(*speechEnd, "genuine speech in trailing silence");

    auto kept = trimWords(words, keepUntil);
    Log::audio().debug([&] {
        return prefix(logTag) +
               fmt::format("active — VAD keepUntil={:.1f}s, {} → {} words (last end {:.1f}s → {:.1f}s)", keepUntil,
                           words.size(), kept.size(), words.back().end, kept.empty() ? 0.0 : kept.back().end);
    });
    return kept;
}

bool EofSilenceTrim::isQualifyingSpan(const std::vector<TranscriptionWord>& span, float minConfidenceFloor) {
    if (span.empty()) return false;
    float sum = 0;
    for (const auto& word : span) sum += word.confidence;
    if (!(sum / static_cast<float>(span.size()) >= minConfidenceFloor)) return false;
    if (span.size() == 1) {
        const auto& only = span.front();
        return text::characterCount(only.word) >= 2 && only.end - only.start < kLongestSingleWordSeconds;
    }
    return true;
}

std::optional<double> EofSilenceTrim::genuineSpeechEnd(const std::vector<TranscriptionWord>& words,
                                                       float minConfidenceFloor) {
    std::optional<double> end;
    std::vector<TranscriptionWord> span;
    for (const auto& word : words) {
        if (!hasContent(word.word)) continue;
        if (!span.empty() && word.start > span.back().end + kSpanGapSeconds) {
            if (isQualifyingSpan(span, minConfidenceFloor)) end = span.back().end;
            span.clear();
        }
        span.push_back(word);
    }
    if (isQualifyingSpan(span, minConfidenceFloor)) end = span.back().end;
    return end;
}

std::vector<TranscriptionWord> EofSilenceTrim::trimWords(const std::vector<TranscriptionWord>& words,
                                                         double keepUntilSec) {
    std::vector<TranscriptionWord> kept;
    for (const auto& word : words) {
        if (!(word.start < keepUntilSec)) continue;
        TranscriptionWord cut = word;
        cut.end = std::min(cut.end, keepUntilSec);
        kept.push_back(std::move(cut));
    }
    return kept;
}

}  // namespace quillmere
