#include "Audio/TokenFilters/ReferenceBleedFilter.hpp"

#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/TokenFilters/ChannelLevelMeasures.hpp"
#include "Audio/TokenFilters/MeetingIntervals.hpp"
#include "Audio/TokenFilters/VadTokenFilter.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace quillmere {

namespace {

constexpr std::size_t kMaxDroppedSamples = 50;
constexpr std::size_t kMaxCoverageIntervals = 12;
constexpr std::string_view kWordMark = "\u2581";

// The chunk of a time in an array of `count` levels (count > 0), clamped into it.
std::size_t chunkIn(double seconds, std::size_t count) {
    const double index = std::floor(seconds / ChannelLevelMeasures::chunkSeconds);
    if (!(index > 0)) return 0;
    return static_cast<std::size_t>(std::min(index, static_cast<double>(count - 1)));
}

std::string_view withoutWordMark(std::string_view text) {
    if (text.starts_with(kWordMark)) return text.substr(kWordMark.size());
    return text.substr(1);
}

struct DroppedSample {
    double midpoint;
    float micRMS;
    float sysRMS;
    const std::string* text;
};

struct LevelRow {
    double midpoint;
    float micRMS;
    float sysRMS;
    float micPeak;
    float confidence;
    bool kept;
    const std::string* text;
};

}  // namespace

std::vector<TokenTiming> ReferenceBleedFilter::filterTokensByReferenceBleed(
    const std::vector<TokenTiming>& tokens, const std::vector<float>& micChunkRMSDb,
    const std::vector<float>& systemChunkRMSDb, const std::vector<float>& micChunkPeakDb,
    const std::vector<TokenTiming>* wordContext, float sysLoudDb, float micCeilDb, float gapDb,
    const PostStopFilterTunables& tunables) {
    if (micChunkRMSDb.empty() || systemChunkRMSDb.empty() || micChunkPeakDb.size() != micChunkRMSDb.size()) {
        return tokens;
    }
    const std::size_t n = tokens.size();
    const auto midpoint = [&](std::size_t i) { return (tokens[i].startTime + tokens[i].endTime) * 0.5; };
    const auto micRMS = [&](std::size_t i) { return micChunkRMSDb[chunkIn(midpoint(i), micChunkRMSDb.size())]; };
    const auto micPeak = [&](std::size_t i) { return micChunkPeakDb[chunkIn(midpoint(i), micChunkPeakDb.size())]; };
    const auto sysRMS = [&](std::size_t i) { return systemChunkRMSDb[chunkIn(midpoint(i), systemChunkRMSDb.size())]; };

    std::vector<bool> keep(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool bleed = micPeak(i) < micCeilDb && sysRMS(i) > sysLoudDb && sysRMS(i) - micRMS(i) > gapDb;
        keep[i] = !bleed;
    }
    const double maxGap = tunables.wordIntegrityMaxGapSeconds;
    if (maxGap >= 0) applyBleedWordCoherence(keep, tokens, wordContext, maxGap);

    const bool detail = tunables.referenceBleedFilterDebugEnabled;
    const char* dumpSwitch = std::getenv("QUILLMERE_REF_BLEED_DEBUG");
    const bool levelDump = dumpSwitch && std::strcmp(dumpSwitch, "all") == 0;

    std::vector<TokenTiming> result;
    std::vector<TimeInterval> droppedSpans;
    std::vector<DroppedSample> samples;
    std::vector<LevelRow> levels;
    for (std::size_t i = 0; i < n; ++i) {
        if (keep[i]) {
            result.push_back(tokens[i]);
        } else {
            droppedSpans.push_back({tokens[i].startTime, tokens[i].endTime});
            if (detail && samples.size() < kMaxDroppedSamples) {
                samples.push_back({midpoint(i), micRMS(i), sysRMS(i), &tokens[i].token});
            }
        }
        if (levelDump) {
            levels.push_back(
                {midpoint(i), micRMS(i), sysRMS(i), micPeak(i), tokens[i].confidence, keep[i], &tokens[i].token});
        }
    }
    const std::size_t dropped = droppedSpans.size();

    if (levelDump) {
        const auto groups = bleedWordGroupIds(tokens, wordContext, maxGap);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const auto& row = levels[i];
            Log::audio().debug([&] {
                return fmt::format("[refBleedLevels] t={:.3f} mic={:.1f} micpk={:.1f} sys={:.1f} conf={:.4f} grp={} "
                                   "kept={} tok={}",
                                   row.midpoint, row.micRMS, row.micPeak, row.sysRMS, row.confidence, groups[i],
                                   row.kept ? 1 : 0, *row.text);
            });
        }
    }

    const auto merged = MeetingIntervals::coalesceIntervals(std::move(droppedSpans), 0.5);
    double coveredSeconds = 0;
    for (const auto& interval : merged) coveredSeconds += interval.end - interval.start;

    Log::audio().debug([&] {
        return fmt::format("[filterTokensByReferenceBleed] result: dropped {} of {} tokens (mic<{:.0f}dB AND "
                           "sys>{:.0f}dB AND gap>{:.0f}dB), kept {}",
                           dropped, n, micCeilDb, sysLoudDb, gapDb, result.size());
    });
    if (dropped > 0) {
        Log::audio().debug([&] {
            std::string list;
            for (std::size_t i = 0; i < merged.size() && i < kMaxCoverageIntervals; ++i) {
                if (i > 0) list += ", ";
                list += fmt::format("{:.1f}–{:.1f}", merged[i].start, merged[i].end);
            }
            return fmt::format("[filterTokensByReferenceBleed] bleed coverage: {:.1f}s across {} interval(s) [{}] — "
                               "this audio still enters clustering (token-level gate does NOT remove chunks)",
                               coveredSeconds, merged.size(), list);
        });
    }
    for (const auto& s : samples) {
        Log::audio().debug([&] {
            return fmt::format("[filterTokensByReferenceBleed] DROPPED t={:.2f}s mic={:.1f}dB sys={:.1f}dB "
                               "gap={:.1f}dB token={}",
                               s.midpoint, s.micRMS, s.sysRMS, s.sysRMS - s.micRMS, *s.text);
        });
    }
    return result;
}

void ReferenceBleedFilter::applyBleedWordCoherence(std::vector<bool>& keep, const std::vector<TokenTiming>& tokens,
                                                   const std::vector<TokenTiming>* wordContext, double maxGap) {
    walkBleedWords(
        tokens, wordContext, maxGap,
        [&](const std::vector<std::size_t>& group) {
            if (group.size() < 2) return;
            if (std::any_of(group.begin(), group.end(), [&](std::size_t i) { return keep[i]; })) {
                for (const auto i : group) keep[i] = true;
            }
        },
        [&](std::size_t index) { keep[index] = true; });
}

std::vector<std::int64_t> ReferenceBleedFilter::bleedWordGroupIds(const std::vector<TokenTiming>& tokens,
                                                                  const std::vector<TokenTiming>* wordContext,
                                                                  double maxGap) {
    std::vector<std::int64_t> ids(tokens.size(), -1);
    std::int64_t next = 0;
    walkBleedWords(
        tokens, wordContext, maxGap,
        [&](const std::vector<std::size_t>& group) {
            if (group.empty()) return;
            for (const auto i : group) ids[i] = next;
            next += 1;
        },
        [](std::size_t) {});
    return ids;
}

void ReferenceBleedFilter::walkBleedWords(const std::vector<TokenTiming>& tokens,
                                          const std::vector<TokenTiming>* wordContext, double maxGap,
                                          const EmitWord& emit, const ForceKeep& forceKeep) {
    if (tokens.empty()) return;
    const std::vector<TokenTiming>* walked = &tokens;
    std::optional<std::vector<std::optional<std::size_t>>> alignment;
    if (wordContext) {
        alignment = alignSubsequence(tokens, *wordContext);
        if (alignment) walked = wordContext;
    }
    const auto& glued = VoicedHoleServices::current().gluedTokenStartsNewWord;

    std::string currentWord;
    std::vector<std::size_t> group;
    double previousEnd = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < walked->size(); ++k) {
        const auto& token = (*walked)[k];
        const std::optional<std::size_t> mapped = alignment ? (*alignment)[k] : std::optional<std::size_t>(k);
        const double gap = token.startTime - previousEnd;
        previousEnd = token.endTime;
        if (token.token.empty()) continue;
        if (VadTokenFilter::isWordStart(token.token)) {
            emit(group);
            group.clear();
            const auto rest = withoutWordMark(token.token);
            if (rest.empty()) {
                if (mapped) forceKeep(*mapped);
                currentWord.clear();
                continue;
            }
            currentWord = rest;
        } else if (currentWord.empty() || gap > maxGap || glued(currentWord, token.token)) {
            emit(group);
            group.clear();
            currentWord = token.token;
        } else {
            currentWord += token.token;
        }
        if (mapped) group.push_back(*mapped);
    }
    emit(group);
}

std::optional<std::vector<std::optional<std::size_t>>>
ReferenceBleedFilter::alignSubsequence(const std::vector<TokenTiming>& tokens,
                                       const std::vector<TokenTiming>& context) {
    if (context.size() < tokens.size()) return std::nullopt;
    std::vector<std::optional<std::size_t>> alignment(context.size());
    std::size_t i = 0;
    for (std::size_t k = 0; k < context.size(); ++k) {
        if (i < tokens.size() && context[k].startTime == tokens[i].startTime &&
            context[k].endTime == tokens[i].endTime && context[k].token == tokens[i].token) {
            alignment[k] = i;
            i += 1;
        }
    }
    if (i != tokens.size()) return std::nullopt;
    return alignment;
}

}  // namespace quillmere
