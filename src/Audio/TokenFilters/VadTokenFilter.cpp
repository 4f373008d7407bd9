#include "Audio/TokenFilters/VadTokenFilter.hpp"

#include "Audio/TokenFilters/ChannelLevelMeasures.hpp"
#include "Audio/TokenFilters/TokenDiagnostics.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace quillmere {

namespace {

constexpr double kChunkSeconds = ChannelLevelMeasures::chunkSeconds;
// Unflagged tokens further apart than this belong to different mutter runs.
constexpr double kMutterRunMaxGapSeconds = 1.5;
constexpr std::size_t kMaxSamples = 50;
constexpr std::string_view kWordMark = "\u2581";

// The chunk of a time, truncated toward zero; a non-finite time counts as chunk 0.
std::int64_t chunkOf(double seconds) {
    const double index = seconds / kChunkSeconds;
    if (!std::isfinite(index)) return 0;
    return static_cast<std::int64_t>(std::clamp(index, -9.0e18, 9.0e18));
}

std::size_t unitBin(float value) {
    const double scaled = static_cast<double>(value) * 10.0;
    if (!(scaled > 0)) return 0;
    return static_cast<std::size_t>(std::min(scaled, 10.0));
}

struct Sample {
    double midpoint;
    float peak;
    float confidence;
    float level;
    const std::string* text;
    bool rescued;
};

}  // namespace

bool VadTokenFilter::isWordStart(std::string_view token) {
    return token.starts_with(kWordMark) || token.starts_with(' ');
}

VadTokenFilterResult VadTokenFilter::filterTokensByVadDetailed(
    const std::vector<TokenTiming>& tokens, const std::vector<float>& vadProbabilities, std::string_view source,
    float threshold, std::int64_t hangoverChunks, const std::vector<float>* chunkRMSDb,
    const std::vector<float>* systemChunkRMSDb, bool mutterRescue, std::int64_t mutterMinWords,
    float mutterMinConfidence, double mutterRefQuietSecs, bool logSummary, const PostStopFilterTunables& tunables) {
    const std::size_t n = tokens.size();
    const auto probCount = static_cast<std::int64_t>(vadProbabilities.size());
    if (probCount == 0) return {tokens, {}, std::vector<bool>(n, true)};

    if (logSummary) {
        Log::audio().debug([&] {
            const auto s = TokenDiagnostics::percentileSummary(vadProbabilities);
            return fmt::format("[filterTokensByVad:{}] VAD prob summary: p10={:.2f} p50={:.2f} p90={:.2f} max={:.2f} "
                               "chunks={} threshold={:.2f} hangover=±{}",
                               source, s.p10, s.p50, s.p90, s.max, probCount, threshold, hangoverChunks);
        });
        if (chunkRMSDb && !chunkRMSDb->empty()) {
            Log::audio().debug([&] {
                const auto s = TokenDiagnostics::percentileSummary(*chunkRMSDb);
                return fmt::format("[filterTokensByVad:{}] RMS dB summary: p10={:.1f} p50={:.1f} p90={:.1f} max={:.1f}",
                                   source, s.p10, s.p50, s.p90, s.max);
            });
        }
    }

    const auto midpoint = [&](std::size_t i) { return (tokens[i].startTime + tokens[i].endTime) * 0.5; };
    const auto tokenChunk = [&](std::size_t i) { return std::min(probCount - 1, chunkOf(midpoint(i))); };
    std::vector<float> peaks(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = tokenChunk(i);
        peaks[i] = ChannelLevelMeasures::vadPeakInWindow(c, c, vadProbabilities, hangoverChunks);
    }

    // The voice-activity rule, with the cold-start and word-integrity rescues.
    std::vector<bool> flags(n, false);
    std::int64_t coldStartCount = 0;
    std::int64_t wordIntegrityCount = 0;
    bool previousFlag = false;
    double previousEnd = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& token = tokens[i];
        bool flag = false;
        if (peaks[i] >= threshold) {
            flag = true;
        } else if (midpoint(i) < tunables.vadColdStartRescueSeconds &&
                   token.confidence >= tunables.vadColdStartMinConfidence) {
            flag = true;
            coldStartCount += 1;
        } else if (previousFlag && !isWordStart(token.token) &&
                   token.startTime - previousEnd <= tunables.wordIntegrityMaxGapSeconds) {
            flag = true;
            wordIntegrityCount += 1;
        }
        flags[i] = flag;
        previousFlag = flag;
        previousEnd = token.endTime;
    }

    // Mutter rescue: confident runs of words while the reference channel stayed quiet.
    std::vector<TimeInterval> rescues;
    std::int64_t rescuedTokens = 0;
    if (mutterRescue && systemChunkRMSDb && n > 0) {
        const auto margin = static_cast<std::int64_t>(std::ceil(mutterRefQuietSecs / kChunkSeconds));
        const auto& reference = *systemChunkRMSDb;
        const auto referenceCount = static_cast<std::int64_t>(reference.size());
        std::size_t j = 0;
        while (j < n) {
            if (flags[j]) {
                j += 1;
                continue;
            }
            std::size_t g = j;
            while (g + 1 < n && !flags[g + 1] &&
                   tokens[g + 1].startTime - tokens[g].endTime <= kMutterRunMaxGapSeconds) {
                g += 1;
            }
            std::int64_t words = 0;
            double confidenceSum = 0;
            for (std::size_t i = j; i <= g; ++i) {
                if (isWordStart(tokens[i].token)) words += 1;
                confidenceSum += tokens[i].confidence;
            }
            const auto length = static_cast<std::int64_t>(g - j + 1);
            const auto mean = static_cast<float>(confidenceSum / static_cast<double>(length));
            bool rescued = words >= mutterMinWords && mean >= mutterMinConfidence;
            if (rescued && referenceCount > 0) {
                const std::int64_t lo = std::max<std::int64_t>(chunkOf(tokens[j].startTime) - margin, 0);
                const std::int64_t hi = std::min(chunkOf(tokens[g].endTime) + margin, referenceCount - 1);
                for (std::int64_t k = lo; k <= hi && rescued; ++k) {
                    rescued = !(reference[static_cast<std::size_t>(k)] > tunables.referenceBleedSysLoudDb);
                }
            }
            if (rescued) {
                for (std::size_t i = j; i <= g; ++i) flags[i] = true;
                rescuedTokens += length;
                rescues.push_back({tokens[j].startTime, tokens[g].endTime});
                Log::audio().debug([&] {
                    std::string text;
                    for (std::size_t i = j; i <= g; ++i) text += tokens[i].token;
                    return fmt::format(
                        "🤫 [filterTokensByVad:{}] mutter rescue: kept [{:.1f}–{:.1f}s] {} token(s)/{} "
                        "word(s), mean conf {:.2f} — \"{}\"",
                        source, tokens[j].startTime, tokens[g].endTime, length, words, mean, text);
                });
            }
            j = g + 1;
        }
    }

    VadTokenFilterResult result;
    result.mutterRescueIntervals = MeetingIntervals::coalesceIntervals(std::move(rescues), 0.5);
    for (std::size_t i = 0; i < n; ++i) {
        if (flags[i]) result.kept.push_back(tokens[i]);
    }
    result.keepMask = flags;

    Log::audio().debug([&] {
        return fmt::format("[filterTokensByVad:{}] result: dropped {} of {} tokens (max-neighbor VAD prob < {:.2f} on "
                           "token chunk + ±{}), kept {}",
                           source, n - result.kept.size(), n, threshold, hangoverChunks, result.kept.size());
    });
    if (rescuedTokens > 0) {
        Log::audio().debug([&] {
            return fmt::format("🤫 [filterTokensByVad:{}] mutter rescue total: kept {} token(s) across {} "
                               "reference-quiet run(s) (≥{} words, conf ≥ {:.2f}, ref quiet ±{:.1f}s)",
                               source, rescuedTokens, result.mutterRescueIntervals.size(), mutterMinWords,
                               mutterMinConfidence, mutterRefQuietSecs);
        });
    }
    if (coldStartCount > 0) {
        Log::audio().debug([&] {
            return fmt::format("[filterTokensByVad:{}] cold-start rescue: kept {} high-confidence token(s) in the "
                               "first {:.1f}s that failed VAD (conf ≥ {:.2f})",
                               source, coldStartCount, tunables.vadColdStartRescueSeconds,
                               tunables.vadColdStartMinConfidence);
        });
    }
    if (wordIntegrityCount > 0) {
        Log::audio().debug([&] {
            return fmt::format("[filterTokensByVad:{}] word-integrity rescue: kept {} continuation/punctuation "
                               "token(s) whose word head passed VAD",
                               source, wordIntegrityCount);
        });
    }

    if (tunables.postMeetingTokenFilterDebugEnabled) {
        std::vector<std::int64_t> peakBins(11, 0);
        std::vector<std::int64_t> confidenceBins(11, 0);
        std::vector<Sample> dropped;
        std::vector<Sample> kept;
        for (std::size_t i = 0; i < n; ++i) {
            peakBins[unitBin(peaks[i])] += 1;
            confidenceBins[unitBin(tokens[i].confidence)] += 1;
            auto& samples = flags[i] ? kept : dropped;
            if (samples.size() >= kMaxSamples) continue;
            float level = -200.0f;
            const auto index = tokenChunk(i);
            if (chunkRMSDb && index >= 0 && index < static_cast<std::int64_t>(chunkRMSDb->size())) {
                level = (*chunkRMSDb)[static_cast<std::size_t>(index)];
            }
            samples.push_back({midpoint(i), peaks[i], tokens[i].confidence, level, &tokens[i].token,
                               flags[i] && peaks[i] < threshold});
        }
        Log::audio().debug([&] {
            return fmt::format("[filterTokensByVad:{}] max-neighbor VAD prob histogram: {}", source,
                               TokenDiagnostics::formatUnitHistogram(peakBins));
        });
        Log::audio().debug([&] {
            return fmt::format("[filterTokensByVad:{}] decoder confidence histogram: {}", source,
                               TokenDiagnostics::formatUnitHistogram(confidenceBins));
        });
        for (const auto& s : dropped) {
            Log::audio().debug([&] {
                return fmt::format("[filterTokensByVad:{}] DROPPED t={:.2f}s vad={:.3f} conf={:.3f} rms={:.1f}dB "
                                   "token={}",
                                   source, s.midpoint, s.peak, s.confidence, s.level, *s.text);
            });
        }
        for (const auto& s : kept) {
            Log::audio().debug([&] {
                return fmt::format(
                    "[filterTokensByVad:{}] KEPT{} t={:.2f}s vad={:.3f} conf={:.3f} rms={:.1f}dB token={}", source,
                    s.rescued ? "(🤫)" : "    ", s.midpoint, s.peak, s.confidence, s.level, *s.text);
            });
        }
    }
    return result;
}

std::vector<TokenTiming>
VadTokenFilter::filterTokensByVad(const std::vector<TokenTiming>& tokens, const std::vector<float>& vadProbabilities,
                                  std::string_view source, float threshold, std::int64_t hangoverChunks,
                                  const std::vector<float>* chunkRMSDb, const PostStopFilterTunables& tunables) {
    return filterTokensByVadDetailed(tokens, vadProbabilities, source, threshold, hangoverChunks, chunkRMSDb, nullptr,
                                     false, tunables.mutterRescueMinWords, tunables.mutterRescueMinConfidence,
                                     tunables.mutterRefQuietSeconds, true, tunables)
        .kept;
}

std::vector<sonwright::ChunkEmbedding>
VadTokenFilter::filterChunksByVad(const std::vector<sonwright::ChunkEmbedding>& chunks,
                                  const std::vector<float>& vadProbabilities, std::string_view source, float threshold,
                                  std::int64_t hangoverChunks) {
    const auto probCount = static_cast<std::int64_t>(vadProbabilities.size());
    if (probCount == 0 || chunks.empty()) return chunks;
    const auto clampChunk = [&](double seconds) {
        return std::clamp<std::int64_t>(chunkOf(seconds), 0, probCount - 1);
    };
    std::vector<sonwright::ChunkEmbedding> kept;
    float maxKept = 0;
    float maxDropped = 0;
    for (const auto& chunk : chunks) {
        const float peak = ChannelLevelMeasures::vadPeakInWindow(
            clampChunk(chunk.startTimeSeconds), clampChunk(chunk.endTimeSeconds), vadProbabilities, hangoverChunks);
        if (peak >= threshold) {
            kept.push_back(chunk);
            maxKept = std::max(maxKept, peak);
        } else {
            maxDropped = std::max(maxDropped, peak);
        }
    }
    Log::audio().debug([&] {
        return fmt::format("[filterChunksByVad:{}] kept {} of {} chunks (dropped {}), threshold={:.2f} hangover=±{} "
                           "maxKept={:.2f} maxDropped={:.2f}",
                           source, kept.size(), chunks.size(), chunks.size() - kept.size(), threshold, hangoverChunks,
                           maxKept, maxDropped);
    });
    return kept;
}

}  // namespace quillmere
