// The digit-run shadow pass: after the primary decode of a window, digit runs that stand in a time
// context are judged for a spoken clock reading ("three thirty" written as 330). It changes no
// primary token; it leaves evidence for the text rules and the runs it judged.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/Streaming/Accelerate/DecoderCurrencyGapStrip.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

namespace quillmere {

namespace {

std::string quotedList(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "\"" : ", \"") + word + "\"";
    return "[" + text + "]";
}

std::string frameText(const DigitRunVerbalizer::FrameRange& frames) {
    return fmt::format("f{}-{}", frames.first, frames.last);
}

}  // namespace

const std::set<std::int64_t>& AccelerateTdtDecoder::currencyTokenIds() {
    if (!currencyTokenIds_) currencyTokenIds_ = DecoderCurrencyGapStrip::currencyTokenIds(vocabulary_);
    return *currencyTokenIds_;
}

bool AccelerateTdtDecoder::isEdgeRun(std::int64_t relativeStart, std::int64_t relativeEnd,
                                     std::int64_t sequenceLength) {
    // With 4 frames before it and 2 after it, a judged run spans at most 40 frames.
    return relativeStart < 4 || relativeEnd > sequenceLength - 3 || (relativeEnd - relativeStart + 1) + 4 + 2 >= 41;
}

bool AccelerateTdtDecoder::wasJudgedBefore(const DigitRunVerbalizer::Run& run,
                                           const std::vector<DigitRunVerbalizer::JudgedSpan>& skip) {
    return std::any_of(skip.begin(), skip.end(), [&](const DigitRunVerbalizer::JudgedSpan& span) {
        return span.digits == run.digits && run.frames.last >= span.frames.first - 3 &&
               span.frames.last >= run.frames.first - 3;
    });
}

bool AccelerateTdtDecoder::clockWins(const std::vector<ScoredReading>& sorted, float margin) {
    if (sorted.empty() || sorted.front().candidate.label != "clock") return false;
    const float second = sorted.size() > 1 ? sorted[1].score : -std::numeric_limits<float>::infinity();
    return margin <= sorted.front().score - second;
}

std::string AccelerateTdtDecoder::verdictLine(const DigitRunVerbalizer::Run& run,
                                              const std::vector<ScoredReading>& sorted, float margin,
                                              const std::function<std::optional<std::string>(std::int64_t)>& piece) {
    std::string scores;
    for (const auto& reading : sorted) {
        std::string pieces;
        for (const std::int64_t id : reading.pieces) {
            pieces += (pieces.empty() ? "" : "|") + piece(id).value_or("?");
        }
        scores += fmt::format("{}{}={}{:.1f}[{}]", scores.empty() ? "" : " ", reading.candidate.label,
                              reading.isBound ? "≤" : "", reading.score, pieces);
    }
    const auto& top = sorted.front();
    const float second = sorted.size() > 1 ? sorted[1].score : -std::numeric_limits<float>::infinity();
    const float difference = top.score - second;
    const bool clock = top.candidate.label == "clock";
    std::string line =
        fmt::format("🔤 [digitShadow] run '{}' {} scores: {} margin={}{:.1f}", run.digits, frameText(run.frames), scores,
                    sorted.size() > 1 && sorted[1].isBound ? "≥" : "", difference);
    if (clock && std::fabs(difference - margin) < 0.5f) line += " [near-margin]";
    line += clockWins(sorted, margin) ? " → REWRITE" : " → keep (" + top.candidate.label + " wins)";
    return line;
}

DigitRunVerbalizer::Evidence AccelerateTdtDecoder::rewriteEvidence(const DigitRunVerbalizer::Run& run,
                                                                   const ScoredReading& reading) {
    DigitRunVerbalizer::Evidence evidence{run.frames, run.digits, {}, reading.candidate.spelled};
    const auto n = static_cast<std::int64_t>(reading.pieces.size());
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t frame =
            n < 2 ? run.frames.first : run.frames.first + ((run.frames.last - run.frames.first) * k) / (n - 1);
        evidence.words.push_back({reading.pieces[static_cast<std::size_t>(k)], frame, 1.0f, std::nullopt});
    }
    return evidence;
}

std::vector<DigitRunVerbalizer::Evidence>
AccelerateTdtDecoder::shadowVerbalize(const std::vector<StreamingToken>& primary, std::int64_t sequenceLength,
                                      std::int64_t globalFrameOffset, bool isLastChunk) {
    lastDigitRunsJudged_.clear();
    if (!DigitRunVerbalizer::isEnabled()) return {};
    const DigitRunVerbalizer::Piece pieceOf = [this](std::int64_t id) { return piece(id); };

    // Clock times the decode already wrote as words, once their right context is there.
    std::vector<DigitRunVerbalizer::Evidence> output;
    for (auto& record : DigitRunVerbalizer::primaryEvidence(primary, pieceOf)) {
        if (!DigitRunVerbalizer::contextIsComplete(record.frames.last, primary, sequenceLength, globalFrameOffset,
                                                   isLastChunk, pieceOf)) {
            Log::asr().debug([&] {
                return "🔤 [digitShadow] primary words " + quotedList(record.spelled) + " " + frameText(record.frames) +
                       ": context incomplete, deferred";
            });
            continue;
        }
        output.push_back(std::move(record));
    }
    for (const auto& record : output) {
        Log::asr().debug([&] {
            return "🔤 [digitShadow] primary words " + quotedList(record.spelled) + " → '" + record.digits + "' " +
                   frameText(record.frames);
        });
    }

    // Digit runs in a time context, away from the window's edges, with their right context.
    const std::vector<StreamingToken> stripped =
        DecoderCurrencyGapStrip::isEnabled()
            ? DecoderCurrencyGapStrip::apply(primary, currencyTokenIds(), pieceOf, std::nullopt,
                                             DecoderCurrencyGapStrip::maxGapFrames())
                  .tokens
            : primary;
    std::vector<DigitRunVerbalizer::Run> runs;
    for (auto& run : DigitRunVerbalizer::findRuns(stripped, pieceOf)) {
        const auto skipped = [&](const char* reason) {
            Log::asr().debug(
                [&] { return "🔤 [digitShadow] run '" + run.digits + "' " + frameText(run.frames) + ": " + reason; });
        };
        bool timeContext = false;
        for (std::size_t i = run.tokenRange.first; i < run.tokenRange.second && i < stripped.size(); ++i) {
            const auto text = piece(stripped[i].tokenId);
            timeContext |= text && (*text == "." || *text == ":");
        }
        if (!timeContext) {
            const auto before = DigitRunVerbalizer::previousWord(run.tokenRange.first, stripped, pieceOf);
            timeContext = before && DigitRunVerbalizer::timeFrameBefore().contains(before->first);
        }
        if (!timeContext) {
            const auto after = DigitRunVerbalizer::followingWords(stripped, run.tokenRange.second, 1, pieceOf);
            timeContext = !after.empty() && DigitRunVerbalizer::timeFrameAfter().contains(after.front());
        }
        if (!timeContext) {
            skipped("no time frame, skipped");
            continue;
        }
        if (isEdgeRun(run.frames.first - globalFrameOffset, run.frames.last - globalFrameOffset, sequenceLength)) {
            skipped("edge, deferred");
            continue;
        }
        if (!DigitRunVerbalizer::contextIsComplete(run.frames.last, stripped, sequenceLength, globalFrameOffset,
                                                   isLastChunk, pieceOf)) {
            skipped("context incomplete, deferred");
            continue;
        }
        runs.push_back(std::move(run));
    }
    lastDigitRunsJudged_.clear();
    const auto judgedBefore = std::remove_if(runs.begin(), runs.end(), [&](const DigitRunVerbalizer::Run& run) {
        return wasJudgedBefore(run, shadowSkip_);
    });
    if (const auto removed = std::distance(judgedBefore, runs.end()); removed > 0) {
        Log::asr().debug([&] { return fmt::format("🔤 [digitShadow] {} run(s) already judged, skipped", removed); });
    }
    runs.erase(judgedBefore, runs.end());
    if (runs.empty() || !ensureShadowJoint()) return output;

    // Judge each run; the pass's own results and the decoder's state are put back afterwards.
    const auto start =
        Log::wantsDebugDetail() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const float savedRatio = lastBlankRatio_;
    const std::vector<BlankRun> savedRuns = lastBlankRuns_;
    const std::vector<BlankProbe> savedProbes = lastBlankProbes_;
    const std::vector<StreamingToken> savedCold = lastColdRecovered_;
    const std::optional<std::int64_t> savedToken = lastToken_;
    std::int64_t jointCalls = 0;
    std::map<std::string, std::vector<std::vector<std::int64_t>>> segmentations;
    const DigitRunVerbalizer::Pieces piecesOf = [&](const std::string& word) {
        auto it = segmentations.find(word);
        if (it == segmentations.end())
            it = segmentations.emplace(word, DigitRunVerbalizer::segmentations(word, pieceIds_, 3)).first;
        return std::optional<std::vector<std::vector<std::int64_t>>>(it->second);
    };
    const float margin = DigitRunVerbalizer::alignmentMargin();
    std::vector<DigitRunVerbalizer::JudgedSpan> judged;
    for (const auto& run : runs) {
        const auto candidates = DigitRunVerbalizer::candidates(run, piecesOf);
        if (candidates.size() < 2) {
            Log::asr().debug([&] {
                return fmt::format("🔤 [digitShadow] run '{}': {} candidate(s), skipped", run.digits, candidates.size());
            });
            continue;
        }
        std::vector<ScoredReading> readings;
        try {
            readings =
                scoreCandidates(run, primary, stripped, candidates, sequenceLength, globalFrameOffset, jointCalls);
        } catch (const std::exception& error) {
            Log::asr().debug(
                [&] { return "🔤 [digitShadow] run '" + run.digits + "': alignment failed: " + error.what(); });
            continue;
        }
        judged.push_back({run.frames, run.digits});
        ++alignmentRuns_;
        std::stable_sort(readings.begin(), readings.end(),
                         [](const ScoredReading& a, const ScoredReading& b) { return a.score > b.score; });
        if (readings.empty()) continue;
        Log::asr().debug([&] { return verdictLine(run, readings, margin, pieceOf); });
        if (clockWins(readings, margin)) output.push_back(rewriteEvidence(run, readings.front()));
    }
    alignmentJointCalls_ += jointCalls;
    lastDigitRunsJudged_ = std::move(judged);
    Log::asr().debug([&] {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return fmt::format("⏱️  [digitShadow] {} run(s), {} joint calls in {:.1f}ms", runs.size(), jointCalls, ms);
    });

    resetState();
    lastBlankRatio_ = savedRatio;
    lastBlankRuns_ = savedRuns;
    lastBlankProbes_ = savedProbes;
    lastColdRecovered_ = savedCold;
    lastToken_ = savedToken;
    return output;
}

}  // namespace quillmere
