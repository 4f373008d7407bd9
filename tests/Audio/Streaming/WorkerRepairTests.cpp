// The worker as repair beside it reaches it: its committed state on its strand, live voiced-hole
// repair through it, and a fresh worker as the isolated re-decoder.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

using testing::DecodeAnswer;
using testing::DecodeCall;
using testing::tok;
using testing::WorkerRig;

constexpr std::int64_t kCat = 4;

// Silence with 440 Hz bursts at half scale over the given seconds.
std::vector<float> toneBursts(double seconds, const std::vector<std::pair<double, double>>& bursts) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0F);
    for (const auto& [from, to] : bursts)
        for (auto i = static_cast<std::size_t>(from * 16000);
             i < static_cast<std::size_t>(to * 16000) && i < samples.size(); ++i)
            samples[i] = 0.5F * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000));
    return samples;
}

// A decoder that hears "cat" on the first loud frame it is asked to emit from.
DecodeAnswer catOnFirstLoudFrame(const DecodeCall& call) {
    DecodeAnswer a;
    for (std::size_t i = static_cast<std::size_t>(call.decodeStartFrame) * 1280; i < call.samples.size(); ++i) {
        if (std::fabs(call.samples[i]) > 0.1F) {
            a.tokens.push_back(tok(kCat, static_cast<std::int64_t>(i / 1280)));
            break;
        }
    }
    return a;
}

// Fresh workers over scripted decoders as the repair's re-decoders, the test vocabulary and a plain
// word assembly.
class WorkerServices {
public:
    WorkerServices() {
        VoicedHoleServices services = VoicedHoleServices::standIns();
        services.createStreamingAsrWorker = [this](sonwright::AudioSource source) {
            auto rig = std::make_shared<WorkerRig>();
            rig->decoder->setAnswer(catOnFirstLoudFrame);
            rigs.push_back(rig);
            return StreamingAsrWorker::asRedecodeWorker(rig->make(source, false, false));
        };
        services.sharedVocabulary = [] { return std::optional<MergeVocabulary>(testing::testVocabulary()->table()); };
        // Words are runs of pieces from one that starts with "▁".
        services.assembleWords = [](const std::vector<TokenTiming>& timings) {
            std::vector<TranscriptionWord> words;
            for (const auto& t : timings) {
                if (words.empty() || t.token.rfind("\u2581", 0) == 0)
                    words.push_back({t.token, t.startTime, t.endTime, t.confidence});
                else
                    words.back().end = t.endTime;
            }
            return words;
        };
        VoicedHoleServices::install(std::move(services));
    }
    ~WorkerServices() { VoicedHoleServices::install(VoicedHoleServices::standIns()); }
    WorkerServices(const WorkerServices&) = delete;
    WorkerServices& operator=(const WorkerServices&) = delete;

    std::vector<std::shared_ptr<WorkerRig>> rigs;
};

TEST(WorkerRepair, theCommittedStateIsReadAndChangedOnTheStrandWithItsEndFlags) {
    WorkerRig rig;
    auto worker = rig.make();
    worker->withCommittedState([](SettledRepairHost::CommittedState& state) {
        EXPECT_FALSE(state.isFinalizing);
        EXPECT_FALSE(state.hasFinalized);
        state.accumulatedTokens = {tok(1, 3), tok(2, 9)};
        state.committedTokenHighWater = 2;
    });
    EXPECT_EQ(worker->committedTokenHighWater(), 2);
    EXPECT_EQ(worker->asHoleRepairWorker()->committedFrontierSeconds(), 9 * 0.08);
    // A lower mark never lowers the high water.
    worker->withCommittedState([](SettledRepairHost::CommittedState& state) { state.committedTokenHighWater = 0; });
    EXPECT_EQ(worker->committedTokenHighWater(), 2);

    worker->finalize(false);
    worker->withCommittedState([](SettledRepairHost::CommittedState& state) { EXPECT_TRUE(state.hasFinalized); });
}

TEST(WorkerRepair, liveRepairSplicesAFreshWorkersReadingOfAVoicedHole) {
    testing::ScopedTunables on{{"QUILLMERE_LIVE_HOLE_REPAIR", "1"}};
    WorkerServices services;
    WorkerRig rig;
    auto worker = rig.make();
    worker->withCommittedState([](SettledRepairHost::CommittedState& state) {
        state.accumulatedTokens = {tok(1, 0), tok(2, 50)};
        state.committedTokenHighWater = 2;
    });
    const auto samples = std::make_shared<InMemoryChannelAudio>(toneBursts(40, {{1.5, 2.5}}));
    const auto outcome =
        worker->asHoleRepairWorker()->repairSettledVoicedHoles(samples, 0, 40, [](const auto&) { return false; });
    ASSERT_EQ(outcome.attempted.size(), 1U);
    EXPECT_EQ(outcome.inserted, 1);
    ASSERT_EQ(services.rigs.size(), 1U);
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    worker->withCommittedState([&](SettledRepairHost::CommittedState& state) {
        for (const auto& t : state.accumulatedTokens) {
            ids.push_back(t.tokenId);
            frames.push_back(t.frameIndex);
        }
    });
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, kCat, 2}));
    // The burst begins at 1.5 s: frame 18 of the channel, wherever the hole's window began.
    EXPECT_EQ(frames[1], 18);
    EXPECT_EQ(worker->committedTokenHighWater(), 3);
}

TEST(WorkerRepair, aFreshWorkerReDecodesInIsolationAndRefusesASalvagedTranscript) {
    {
        WorkerRig rig;
        rig.decoder->setAnswer(catOnFirstLoudFrame);
        auto redecoder = StreamingAsrWorker::asRedecodeWorker(rig.make(sonwright::AudioSource::system, false, false));
        redecoder->feedAudio(toneBursts(3, {{1.0, 1.5}}));
        const auto utterances = redecoder->finalizeAsUtterances();
        ASSERT_EQ(utterances.size(), 1U);
        ASSERT_EQ(utterances[0].size(), 1U);
        EXPECT_EQ(utterances[0][0].tokenId, kCat);
        EXPECT_EQ(utterances[0][0].frameIndex, 12);
    }
    WorkerRig failing;
    failing.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.fails = true;
        return a;
    });
    auto redecoder = StreamingAsrWorker::asRedecodeWorker(failing.make(sonwright::AudioSource::system, false, false));
    redecoder->feedAudio(toneBursts(3, {{1.0, 1.5}}));
    EXPECT_THROW(redecoder->finalizeAsUtterances(), StreamingAsrError);
}

}  // namespace
}  // namespace quillmere
