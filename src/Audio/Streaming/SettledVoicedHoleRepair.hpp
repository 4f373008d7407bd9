#pragma once

#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// The streaming worker's side of live voiced-hole repair, as the repair reaches it: its channel,
// ledger and display text, and its committed state, touched only on the worker's actor.
class SettledRepairHost {
public:
    struct CommittedState {
        TokenList& accumulatedTokens;
        std::int64_t& committedTokenHighWater;
        bool isFinalizing;
        bool hasFinalized;
    };
    virtual ~SettledRepairHost() = default;
    virtual sonwright::AudioSource source() const = 0;
    virtual SeamLedger* ledger() const = 0;
    virtual std::string detokenize(const TokenList& tokens) const = 0;
    // Runs `body` on the worker's actor and waits for it.
    virtual void onActor(const std::function<void(CommittedState&)>& body) = 0;
};

// Repairs the voiced holes below a settled end in a worker's committed tokens: the recoveries
// re-decode them in isolation (while the worker goes on committing), then whatever the live
// decoding covered meanwhile is dropped and the rest is spliced in, unless the worker began to
// finalize.
struct SettledVoicedHoleRepair {
    SettledVoicedHoleRepair() = delete;

    struct Outcome {
        std::int64_t inserted = 0;
        std::vector<SeamRepairCoordinator::RepairTarget> attempted;
    };
    static Outcome repairSettledVoicedHoles(SettledRepairHost& host, std::shared_ptr<const ChannelAudioSource> samples,
                                            double sourceBaseSeconds, double settledEnd,
                                            const std::function<bool(const SeamRepairCoordinator::RepairTarget&)>& skip,
                                            std::stop_token stop = {});

    // `tokens` landed in `committed` group by group, each before the first committed token with a later frame.
    static TokenList spliceRecoveredTokens(const TokenList& tokens, const TokenList& committed,
                                           const MergeVocabulary& vocabulary);
    // "voicedHole" / "applied" records of the landed words, per attempted hole (by word midpoint),
    // and one for the words that landed in none.
    static std::vector<SeamLedger::RepairRecord>
    voicedHoleLedgerRecords(const std::vector<TranscriptionWord>& landed,
                            const std::vector<SeamRepairCoordinator::RepairTarget>& attempted);
    static void noteVoicedHoleDiscard(SeamLedger* ledger, const std::string& reason,
                                      const std::vector<SeamRepairCoordinator::RepairTarget>& attempted,
                                      std::int64_t tokens);
};

}  // namespace quillmere
