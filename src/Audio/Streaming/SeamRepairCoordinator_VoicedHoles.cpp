#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace quillmere {

namespace {

using Clock = std::chrono::steady_clock;

double elapsedMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

SeamLedger::RepairRecord holeRecord(const SeamRepairCoordinator::RepairTarget& target, const char* outcome,
                                    std::optional<std::string> skip, double w0, double w1, std::string note) {
    SeamLedger::RepairRecord r;
    r.cls = "voicedHole";
    r.outcome = outcome;
    r.f0 = SeamLedger::secondsToFrames(target.holeStart);
    r.f1 = SeamLedger::secondsToFrames(target.holeEnd);
    r.skip = std::move(skip);
    r.vad = target.voicedSeconds;
    r.w0 = w0;
    r.w1 = w1;
    r.note = std::move(note);
    return r;
}

std::vector<TranscriptionWord> asWords(const std::vector<RedecodeProbe::Word>& words) {
    std::vector<TranscriptionWord> out;
    for (const auto& w : words) out.push_back({w.text, w.startSec, w.endSec, w.confidence});
    return out;
}

}  // namespace

SeamRepairCoordinator::TokenRecoveries SeamRepairCoordinator::voicedHoleTokenRecoveries(
    const TokenList& committed, std::shared_ptr<const ChannelAudioSource> samples, double sourceBaseSeconds,
    sonwright::AudioSource source, const MergeVocabulary& vocabulary, double settledEnd,
    const std::function<bool(const RepairTarget&)>& skip, const std::string& logTag, SeamLedger* ledger,
    std::stop_token stop) {
    if (!StreamingAsrConstants::voicedHoleRepairEnabled() || settledEnd <= 0) return {};
    const auto committedWords = wordsOf(committed, vocabulary);
    if (committedWords.size() < 2) return {};
    const double sliceStart = sourceBaseSeconds;
    const double sliceEnd = sourceBaseSeconds + static_cast<double>(samples->count()) / 16000.0;
    const auto targets = voicedHoleTargets(
        committedWords, settledEnd,
        [&](double from, double to) {
            return voicedSeconds(*samples, from - sourceBaseSeconds, to - sourceBaseSeconds, 16000, 1280,
                                 StreamingAsrConstants::voicedHoleFloorDb());
        },
        0.3, StreamingAsrConstants::repairMinVoicedSeconds(), 15, StreamingAsrConstants::repairBudgetFraction(),
        StreamingAsrConstants::repairWindowAlignSearchSeconds(), std::pair{sliceStart, sliceEnd});

    std::vector<RepairTarget> admitted;
    std::vector<std::pair<RepairTarget, ResidencyRefusal>> refused;
    for (const auto& t : targets) {
        std::optional<ResidencyRefusal> why;
        if (t.holeEnd > settledEnd)
            why = ResidencyRefusal::volatileTail;
        else if (t.windowStart < sliceStart)
            why = ResidencyRefusal::windowBeforeSlice;
        else if (t.windowEnd > sliceEnd)
            why = ResidencyRefusal::windowAfterSlice;
        else if (skip && skip(t))
            why = ResidencyRefusal::alreadyAttempted;
        if (why)
            refused.emplace_back(t, *why);
        else
            admitted.push_back(t);
    }
    if (!refused.empty() && Log::wantsDebugDetail()) {
        std::map<std::string, int> counts;
        for (const auto& [t, why] : refused) {
            Log::asr().debug(fmt::format("🕳️ [{}] not-resident {:.2f}-{:.2f}s reason={} window={:.2f}-{:.2f}s "
                                         "settledEnd={:.2f}s slice={:.2f}-{:.2f}s",
                                         logTag, t.holeStart, t.holeEnd, rawValue(why), t.windowStart, t.windowEnd,
                                         settledEnd, sliceStart, sliceEnd));
            ++counts[rawValue(why)];
        }
        std::string pairs;
        for (const auto& [name, n] : counts) pairs += (pairs.empty() ? "" : " ") + fmt::format("{}={}", name, n);
        Log::asr().debug(fmt::format("🕳️ [{}] {} of {} placed target(s) resident — {}", logTag, admitted.size(),
                                     targets.size(), pairs));
    }
    if (ledger)
        for (const auto& [t, why] : refused)
            ledger->repair(holeRecord(t, "skipped", std::string(rawValue(why)), t.windowStart, t.windowEnd,
                                      "live voiced-hole target not resident"));
    if (admitted.empty()) return {};

    const auto started = Clock::now();
    const auto baseFrame = std::llround(sourceBaseSeconds / 0.08);
    const auto redecode = makeIsolatedTokenRedecoder(samples, source);
    TokenRecoveries result;
    TokenList recovered;
    int retries = 0;
    for (const auto& t : admitted) {
        if (stop.stop_requested()) break;
        result.attempted.push_back(t);
        const auto tokens = redecode(t.windowStart - sourceBaseSeconds, t.windowEnd - sourceBaseSeconds);
        if (!tokens) {
            if (ledger)
                ledger->repair(holeRecord(t, "empty", "redecodeFailed", t.windowStart, t.windowEnd,
                                          "live voiced-hole re-decode returned nil"));
            Log::asr().debug(
                fmt::format("🕳️ [voicedHole] redecode-failed {:.2f}-{:.2f}s", t.holeStart, t.holeEnd));
            continue;
        }
        if (ledger)
            ledger->repair(holeRecord(t, "placed", std::nullopt, t.windowStart, t.windowEnd,
                                      fmt::format("live voiced-hole window, {} token(s) decoded", tokens->size())));
        Log::asr().debug(fmt::format("🕳️ [voicedHole] redecoded {:.2f}-{:.2f}s tokens={}", t.holeStart, t.holeEnd,
                                     tokens->size()));
        TokenList shifted;
        for (const auto& token : *tokens) shifted.push_back(token.shifted(baseFrame));
        recovered.insert(recovered.end(), shifted.begin(), shifted.end());

        if (!StreamingAsrConstants::repairStretchRetry() || source != sonwright::AudioSource::system) continue;
        const auto yielded = admittedTokenCount(committedWords, shifted, t, vocabulary);
        const double minimum = StreamingAsrConstants::repairStretchMinWordsPerVoicedSecond();
        if (!(minimum > 0 && t.voicedSeconds > 0 && minimum * t.voicedSeconds > static_cast<double>(yielded))) continue;
        const auto tempo = stretchTempo(t.holeEnd - t.holeStart, StreamingAsrConstants::repairStretchTempoLadder());
        if (!tempo) continue;
        const auto window = stretchedRetryWindow(t, settledEnd, *tempo);
        if (!window || window->first < sliceStart || window->second > sliceEnd) continue;
        ++retries;
        const auto stretched = stretchedTokenDecode(*samples, source, window->first - sourceBaseSeconds,
                                                    window->second - sourceBaseSeconds, *tempo);
        const std::string tempoText = fmt::format("{}", *tempo);
        if (stretched) {
            if (ledger)
                ledger->repair(holeRecord(
                    t, "placed", std::nullopt, window->first, window->second,
                    fmt::format("stretched retry tempo={}, {} token(s) decoded", tempoText, stretched->size())));
            Log::asr().debug(fmt::format("🕳️ [voicedHole] stretched {:.2f}-{:.2f}s tempo={} tokens={}",
                                         t.holeStart, t.holeEnd, tempoText, stretched->size()));
            for (const auto& token : *stretched) recovered.push_back(token.shifted(baseFrame));
        } else {
            if (ledger)
                ledger->repair(holeRecord(t, "empty", "redecodeFailed", window->first, window->second,
                                          fmt::format("stretched retry tempo={}, decode nil", tempoText)));
            Log::asr().debug(fmt::format("🕳️ [voicedHole] stretch-failed {:.2f}-{:.2f}s tempo={}", t.holeStart,
                                         t.holeEnd, tempoText));
        }
    }

    double windowSeconds = 0;
    for (const auto& t : result.attempted) windowSeconds += t.windowEnd - t.windowStart;
    const auto summary = [&](std::size_t words, std::size_t tokens) {
        Log::asr().debug(
            fmt::format("⏱️  [{}] voicedHoleTokenRecoveries: {:.0f}ms, {} window(s), {:.0f}s re-decoded "
                        "(+{} stretched {} = {:.0f}s more), recovered {} word(s) / {} token(s)",
                        logTag, elapsedMs(started), result.attempted.size(), windowSeconds, retries,
                        retries == 1 ? "retry" : "retries", retries * 15.0, words, tokens));
    };
    if (recovered.empty()) {
        summary(0, 0);
        return result;
    }
    const auto recoveredWords = wordsOf(recovered, vocabulary);
    const auto kept = dualGridAdditions(committedWords, recoveredWords, 0.3, 0.08,
                                        StreamingAsrConstants::repairMinWordConfidence(), std::nullopt);
    if (kept.empty()) {
        summary(0, 0);
        return result;
    }
    for (const auto& token : recovered) {
        const double time = static_cast<double>(token.frameIndex) * 0.08;
        if (std::any_of(kept.begin(), kept.end(), [&](const auto& w) { return w.start <= time && time <= w.end; }))
            result.tokens.push_back(token);
    }
    summary(kept.size(), result.tokens.size());
    return result;
}

std::vector<TranscriptionWord> SeamRepairCoordinator::voicedHoleRecoveries(
    const std::vector<TranscriptionWord>& words, std::shared_ptr<const ChannelAudioSource> samples,
    sonwright::AudioSource source, const std::string& logTag, std::stop_token stop) {
    if (!StreamingAsrConstants::voicedHoleRepairEnabled() || words.size() < 2) return {};
    const auto vocabulary = VoicedHoleServices::current().sharedVocabulary();
    if (!vocabulary) return {};
    double latestEnd = 0;
    for (const auto& w : words) latestEnd = std::max(latestEnd, w.end);
    const double duration = std::min(latestEnd + 1.0, static_cast<double>(samples->count()) / 16000.0);
    const auto targets = voicedHoleTargets(
        words, duration,
        [&](double from, double to) {
            return voicedSeconds(*samples, from, to, 16000, 1280, StreamingAsrConstants::voicedHoleFloorDb());
        },
        0.3, StreamingAsrConstants::repairMinVoicedSeconds(), 15, StreamingAsrConstants::repairBudgetFraction(),
        StreamingAsrConstants::repairWindowAlignSearchSeconds(), std::nullopt);
    if (targets.empty()) return {};

    const auto started = Clock::now();
    const auto redecode = makeIsolatedRedecoder(samples, source, *vocabulary);
    std::vector<TranscriptionWord> recovered;
    for (const auto& t : targets) {
        if (stop.stop_requested()) break;
        if (auto found = redecode(t.windowStart, t.windowEnd)) {
            const auto w = asWords(*found);
            recovered.insert(recovered.end(), w.begin(), w.end());
        }
    }
    const float minConfidence = StreamingAsrConstants::repairMinWordConfidence();
    std::vector<RepairTarget> underYielding;
    std::int64_t firstPassAdmitted = 0, retries = 0, zeroYield = 0, gainTotal = 0;
    double extraSeconds = 0;
    std::map<double, int> perTempo;
    if (StreamingAsrConstants::repairStretchRetry()) {
        underYielding = underYieldingTargets(targets, words, recovered,
                                             StreamingAsrConstants::repairStretchMinWordsPerVoicedSecond());
        const auto firstPass = dualGridAdditions(words, recovered, 0.3, 0.08, minConfidence, std::nullopt);
        firstPassAdmitted = static_cast<std::int64_t>(firstPass.size());
        std::map<double, std::int64_t> firstPassInHole;
        for (const auto& t : underYielding) firstPassInHole[t.holeStart] = admittedCount(t, firstPass);
        const auto firstPassWords = recovered;
        for (const auto& t : underYielding) {
            if (stop.stop_requested()) break;
            if (t.holeEnd - t.holeStart <= 0) continue;
            const auto tempo = stretchTempo(t.holeEnd - t.holeStart, StreamingAsrConstants::repairStretchTempoLadder());
            if (!tempo) continue;
            const auto window = stretchedRetryWindow(t, duration, *tempo);
            if (!window) continue;
            ++retries;
            ++perTempo[*tempo];
            extraSeconds += (window->second - window->first) / *tempo;
            const auto found =
                makeStretchedRedecoder(samples, source, *vocabulary, *tempo)(window->first, window->second);
            if (!found) continue;
            const auto retryWords = asWords(*found);
            auto together = firstPassWords;
            together.insert(together.end(), retryWords.begin(), retryWords.end());
            const auto gain =
                admittedCount(t, dualGridAdditions(words, together, 0.3, 0.08, minConfidence, std::nullopt)) -
                firstPassInHole[t.holeStart];
            if (gain < 1) ++zeroYield;
            gainTotal += std::max<std::int64_t>(0, gain);
            Log::asr().debug(fmt::format("📐 [{}] stretch-hole vs={:.2f} na={} g={} t={:.2f} w={:.2f}", logTag,
                                         t.voicedSeconds, firstPassInHole[t.holeStart], std::max<std::int64_t>(0, gain),
                                         *tempo, t.holeEnd - t.holeStart));
            recovered.insert(recovered.end(), retryWords.begin(), retryWords.end());
        }
    }
    const auto admitted = dualGridAdditions(words, recovered, 0.3, 0.08, minConfidence, std::nullopt);
    double decoded = extraSeconds;
    for (const auto& t : targets) decoded += t.windowEnd - t.windowStart;
    Log::asr().debug(fmt::format(
        "⏱️  [{}] voicedHoleRecoveries: {:.1f}ms, {} window(s), {:.1f}s re-decoded ({:.2f}x), "
        "recovered {} word(s)",
        logTag, elapsedMs(started), targets.size(), decoded, decoded / std::max(duration, 1.0) + 1, admitted.size()));
    std::string tempos;
    for (const auto& [tempo, n] : perTempo) tempos += (tempos.empty() ? "" : " ") + fmt::format("{:.2f}x×{}", tempo, n);
    const auto net = retries > 0 ? static_cast<std::int64_t>(admitted.size()) - firstPassAdmitted : 0;
    Log::asr().debug(fmt::format(
        "⏱️  [{}] stretch retry: {} under-yielding hole(s), {} retried [{}], {} declined (too wide), {:.1f}s extra "
        "encoder, {}/{} fires yielded ({} zero-yield, {:.1f}s wasted), {} word(s) admitted, {} net word(s) the normal "
        "tier missed",
        logTag, underYielding.size(), retries, tempos, static_cast<std::int64_t>(underYielding.size()) - retries,
        extraSeconds, retries - zeroYield, retries, zeroYield, zeroYield * 15.0, gainTotal, net));
    return admitted;
}

}  // namespace quillmere
