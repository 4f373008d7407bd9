#include "Audio/Streaming/SettledVoicedHoleRepair.hpp"

#include "Audio/StreamingAsrConstants.hpp"
#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace quillmere {

namespace {

const char* sourceName(sonwright::AudioSource source) {
    return source == sonwright::AudioSource::microphone ? "microphone" : "system";
}

}  // namespace

TokenList SettledVoicedHoleRepair::spliceRecoveredTokens(const TokenList& tokens, const TokenList& committed,
                                                         const MergeVocabulary& vocabulary) {
    if (tokens.empty()) return committed;
    TokenList sorted = tokens;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.frameIndex < b.frameIndex; });
    std::vector<std::pair<std::int64_t, TokenList>> groups;
    for (const auto& t : sorted) {
        const auto at = static_cast<std::int64_t>(
            std::upper_bound(committed.begin(), committed.end(), t.frameIndex,
                             [](std::int64_t frame, const StreamingToken& c) { return frame < c.frameIndex; }) -
            committed.begin());
        if (groups.empty() || groups.back().first != at) groups.push_back({at, {}});
        groups.back().second.push_back(t);
    }
    TokenList result = committed;
    // Last group first, so the positions of the earlier ones still hold.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it)
        result = TimestampMerger::landSplice(it->second, result, it->first, &vocabulary, true);
    return result;
}

std::vector<SeamLedger::RepairRecord>
SettledVoicedHoleRepair::voicedHoleLedgerRecords(const std::vector<TranscriptionWord>& landed,
                                                 const std::vector<SeamRepairCoordinator::RepairTarget>& attempted) {
    std::vector<SeamLedger::RepairRecord> records;
    std::vector<bool> placed(landed.size(), false);
    const auto fill = [](SeamLedger::RepairRecord& r, const TranscriptionWord& w) {
        r.words.push_back(w.word);
        r.t0.push_back(w.start);
        r.t1.push_back(w.end);
        r.cf.push_back(w.confidence);
    };
    for (const auto& hole : attempted) {
        SeamLedger::RepairRecord r;
        r.cls = "voicedHole";
        r.outcome = "applied";
        r.f0 = SeamLedger::secondsToFrames(hole.holeStart);
        r.f1 = SeamLedger::secondsToFrames(hole.holeEnd);
        r.vad = hole.voicedSeconds;
        r.note = "live settled hole";
        for (std::size_t i = 0; i < landed.size(); ++i) {
            const double mid = (landed[i].start + landed[i].end) / 2;
            if (!placed[i] && hole.holeStart <= mid && mid <= hole.holeEnd) {
                placed[i] = true;
                fill(r, landed[i]);
            }
        }
        if (!r.words.empty()) records.push_back(std::move(r));
    }
    SeamLedger::RepairRecord outside;
    outside.cls = "voicedHole";
    outside.outcome = "applied";
    outside.note = "live settled hole: landed outside every attempted hole";
    for (std::size_t i = 0; i < landed.size(); ++i)
        if (!placed[i]) fill(outside, landed[i]);
    if (!outside.words.empty()) {
        outside.f0 = SeamLedger::secondsToFrames(*std::min_element(outside.t0.begin(), outside.t0.end()));
        outside.f1 = SeamLedger::secondsToFrames(*std::max_element(outside.t1.begin(), outside.t1.end()));
        records.push_back(std::move(outside));
    }
    return records;
}

void SettledVoicedHoleRepair::noteVoicedHoleDiscard(SeamLedger* ledger, const std::string& reason,
                                                    const std::vector<SeamRepairCoordinator::RepairTarget>& attempted,
                                                    std::int64_t tokens) {
    if (!ledger || attempted.empty()) return;
    SeamLedger::RepairRecord r;
    r.cls = "voicedHole";
    r.outcome = "rejected";
    r.f0 = SeamLedger::secondsToFrames(attempted.front().holeStart);
    r.f1 = SeamLedger::secondsToFrames(attempted.back().holeEnd);
    r.skip = reason;
    r.note = fmt::format("{} hole(s) decoded, {} token(s) discarded", attempted.size(), tokens);
    ledger->repair(r);
}

SettledVoicedHoleRepair::Outcome SettledVoicedHoleRepair::repairSettledVoicedHoles(
    SettledRepairHost& host, std::shared_ptr<const ChannelAudioSource> samples, double sourceBaseSeconds,
    double settledEnd, const std::function<bool(const SeamRepairCoordinator::RepairTarget&)>& skip,
    std::stop_token stop) {
    if (!StreamingAsrConstants::liveVoicedHoleRepair()) return {};
    const std::string tag = std::string("liveHoleRepair:") + sourceName(host.source());
    TokenList committed;
    bool finalizing = false;
    host.onActor([&](SettledRepairHost::CommittedState& state) {
        committed = state.accumulatedTokens;
        finalizing = state.isFinalizing || state.hasFinalized;
    });
    if (committed.empty()) {
        Log::asr().debug(fmt::format("🕳️  [{}] slice skipped — noCommittedTokens", tag));
        return {};
    }
    if (finalizing) {
        Log::asr().debug(fmt::format("🕳️  [{}] slice skipped — finalizing", tag));
        return {};
    }
    const auto vocabulary = VoicedHoleServices::current().sharedVocabulary();
    if (!vocabulary) {
        Log::asr().debug(fmt::format("🕳️  [{}] slice skipped — noVocabulary", tag));
        return {};
    }
    auto found = SeamRepairCoordinator::voicedHoleTokenRecoveries(
        committed, samples, sourceBaseSeconds, host.source(), *vocabulary, settledEnd, skip, tag, host.ledger(), stop);
    Outcome outcome;
    outcome.attempted = found.attempted;
    if (found.tokens.empty()) {
        noteVoicedHoleDiscard(host.ledger(), "recoveredNothing", found.attempted, 0);
        return outcome;
    }
    host.onActor([&](SettledRepairHost::CommittedState& state) {
        std::unordered_set<std::int64_t> frames;
        for (const auto& t : state.accumulatedTokens) frames.insert(t.frameIndex);
        const auto words = SeamRepairCoordinator::wordsOf(state.accumulatedTokens, *vocabulary);
        TokenList kept;
        for (const auto& t : found.tokens) {
            const double time = static_cast<double>(t.frameIndex) * 0.08;
            if (frames.count(t.frameIndex)) continue;
            if (std::any_of(words.begin(), words.end(),
                            [&](const auto& w) { return w.start <= time && time <= w.end; }))
                continue;
            kept.push_back(t);
        }
        if (kept.empty()) {
            noteVoicedHoleDiscard(host.ledger(), "filledWhileDecoding", found.attempted,
                                  static_cast<std::int64_t>(found.tokens.size()));
            Log::asr().debug(fmt::format(
                "🕳️  [{}] dropped all {} recovered token(s) — the span was filled while the re-decode ran", tag,
                found.tokens.size()));
            return;
        }
        if (state.isFinalizing || state.hasFinalized) {
            noteVoicedHoleDiscard(host.ledger(), "finalizedWhileDecoding", found.attempted,
                                  static_cast<std::int64_t>(kept.size()));
            Log::asr().debug(
                fmt::format("🕳️  [{}] dropped {} token(s) — the worker finalized while the re-decode ran", tag,
                            kept.size()));
            return;
        }
        const std::string beforeText = host.detokenize(state.accumulatedTokens);
        const auto beforeCount = static_cast<std::int64_t>(state.accumulatedTokens.size());
        const auto started = std::chrono::steady_clock::now();
        const TokenList before = SeamLedger::isEnabled() ? state.accumulatedTokens : TokenList{};
        state.accumulatedTokens = spliceRecoveredTokens(kept, state.accumulatedTokens, *vocabulary);
        if (SeamLedger* ledger = host.ledger()) {
            for (const auto& record :
                 voicedHoleLedgerRecords(SeamRepairCoordinator::wordsOf(kept, *vocabulary), found.attempted))
                ledger->repair(record);
            ledger->commitDelta("voicedHole", "hole", before, state.accumulatedTokens, false);
        }
        const auto count = static_cast<std::int64_t>(state.accumulatedTokens.size());
        state.committedTokenHighWater = std::max(state.committedTokenHighWater, count);
        outcome.inserted = count - beforeCount;
        Log::asr().debug(
            fmt::format("🕳️  [{}] spliced {} of {} token(s) into {} settled hole(s) below {:.1f}s: «{}»", tag,
                        outcome.inserted, kept.size(), found.attempted.size(), settledEnd, host.detokenize(kept)));
        Log::asr().debug(fmt::format("🕳️  [{}] before: «{}»", tag, std::string(text::suffix(beforeText, 160))));
        Log::asr().debug(
            fmt::format("⏱️  [{}] landing: {:.2f}ms", tag,
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()));
    });
    return outcome;
}

}  // namespace quillmere
