// The worker's side of repair that runs beside it: live voiced-hole repair of its committed tokens,
// and the isolated re-decodes seam repair runs on fresh workers.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/StreamingAsrError.hpp"

namespace quillmere {

namespace {

// The worker as voiced-hole repair reaches it: its committed state on its strand.
class RepairHost final : public SettledRepairHost {
public:
    explicit RepairHost(StreamingAsrWorker& worker) : worker_(worker) {}

    sonwright::AudioSource source() const override { return worker_.source(); }
    SeamLedger* ledger() const override { return worker_.seamLedger(); }
    std::string detokenize(const TokenList& tokens) const override { return worker_.detokenize(tokens); }
    void onActor(const std::function<void(CommittedState&)>& body) override { worker_.withCommittedState(body); }

private:
    StreamingAsrWorker& worker_;
};

class HoleRepairWorker final : public LiveVoicedHoleScheduler::RepairWorker {
public:
    explicit HoleRepairWorker(std::shared_ptr<StreamingAsrWorker> worker) : worker_(std::move(worker)) {}

    double committedFrontierSeconds() override {
        double seconds = 0;
        worker_->withCommittedState([&](SettledRepairHost::CommittedState& state) {
            if (!state.accumulatedTokens.empty()) seconds = state.accumulatedTokens.back().timeSeconds();
        });
        return seconds;
    }
    SettledVoicedHoleRepair::Outcome
    repairSettledVoicedHoles(std::shared_ptr<const ChannelAudioSource> samples, double sourceBaseSeconds,
                             double settledEnd,
                             const std::function<bool(const SeamRepairCoordinator::RepairTarget&)>& skip) override {
        return worker_->repairSettledVoicedHoles(std::move(samples), sourceBaseSeconds, settledEnd, skip);
    }

private:
    std::shared_ptr<StreamingAsrWorker> worker_;
};

class IsolatedRedecoder final : public RedecodeWorker {
public:
    explicit IsolatedRedecoder(std::shared_ptr<StreamingAsrWorker> worker) : worker_(std::move(worker)) {}

    void feedAudio(const std::vector<float>& samples) override { worker_->feedAudio(samples); }
    std::vector<std::vector<StreamingToken>> finalizeAsUtterances() override {
        auto utterances = worker_->finalizeAsUtterances();
        // A salvaged transcript is not what the re-decode asked for.
        if (const auto failure = worker_->finalizeFailureKind()) throw StreamingAsrError::processingFailed(*failure);
        std::vector<std::vector<StreamingToken>> tokens;
        for (auto& utterance : utterances) tokens.push_back(std::move(utterance.tokens));
        return tokens;
    }

private:
    std::shared_ptr<StreamingAsrWorker> worker_;
};

}  // namespace

void StreamingAsrWorker::withCommittedState(const std::function<void(SettledRepairHost::CommittedState&)>& body) {
    onStrand([&] {
        std::int64_t highWater = committedTokenHighWater_.load();
        SettledRepairHost::CommittedState state{accumulatedTokens_, highWater, isFinalizing_, hasFinalized_};
        body(state);
        committedTokenHighWater_.store(std::max(committedTokenHighWater_.load(), highWater));
    });
}

SeamLedger* StreamingAsrWorker::seamLedger() const { return ledger_.get(); }

SettledVoicedHoleRepair::Outcome StreamingAsrWorker::repairSettledVoicedHoles(
    std::shared_ptr<const ChannelAudioSource> samples, double sourceBaseSeconds, double settledEnd,
    const std::function<bool(const SeamRepairCoordinator::RepairTarget&)>& skip, const std::stop_token& stop) {
    RepairHost host(*this);
    return SettledVoicedHoleRepair::repairSettledVoicedHoles(host, std::move(samples), sourceBaseSeconds, settledEnd,
                                                             skip, stop);
}

std::shared_ptr<LiveVoicedHoleScheduler::RepairWorker> StreamingAsrWorker::asHoleRepairWorker() {
    return std::make_shared<HoleRepairWorker>(shared_from_this());
}

std::unique_ptr<RedecodeWorker> StreamingAsrWorker::asRedecodeWorker(std::shared_ptr<StreamingAsrWorker> worker) {
    return std::make_unique<IsolatedRedecoder>(std::move(worker));
}

}  // namespace quillmere
