// Repair in and beside the worker: the seam repair hook of the window pass, the worker's committed
// state on its strand, live voiced-hole repair through it, and a fresh worker as the isolated
// re-decoder.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace quillmere {
namespace {

using testing::CapturedLog;
using testing::DecodeAnswer;
using testing::DecodeCall;
using testing::tok;
using testing::WorkerRig;

constexpr std::int64_t kHello = 1;
constexpr std::int64_t kWorld = 2;
constexpr std::int64_t kCat = 4;
constexpr std::int64_t kHome = 9;
constexpr std::int64_t kTomorrow = 17;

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

// ---- the seam repair hook
//
// Two full windows of a -20 dB tone, strides not moved to pauses: the first hears "hello" at frame
// 10, the second "cat" and "world" at its frames 20 and 60 (stream frames 138 and 178). The seam of
// the second window is frames 118 to 186, and the loud stretch 139...177 between "cat" and "world"
// is an energy gap. A probe answers with tokens counted from its first target sample (stream frame
// 118).
struct SeamRig {
    testing::ScopedTunables unaligned{{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}};
    WorkerRig rig;
    std::atomic<int> windows{0};
    std::atomic<int> probes{0};
    std::function<std::vector<StreamingToken>(int probe)> probeTokens = [](int) {
        return std::vector<StreamingToken>{tok(kTomorrow, 35), tok(kWorld, 60), tok(kHome, 75)};
    };
    std::function<bool(int probe)> probeFails = [](int) { return false; };

    SeamRig() {
        rig.decoder->setAnswer([this](const DecodeCall& call) {
            DecodeAnswer a;
            if (call.decodeStartFrame == 0) {
                a.tokens = windows++ == 0 ? std::vector<StreamingToken>{tok(kHello, 10)}
                                          : std::vector<StreamingToken>{tok(kCat, 20), tok(kWorld, 60)};
                return a;
            }
            const int probe = probes++;
            a.fails = probeFails(probe);
            for (const auto& t : probeTokens(probe))
                a.tokens.push_back(tok(t.tokenId, t.frameIndex + call.decodeStartFrame));
            return a;
        });
    }
    // Feeds the two windows (the first 9.44 s of `audio` stand before the second's start).
    std::shared_ptr<StreamingAsrWorker> fed(std::vector<float> audio = testing::tone(390400, -20)) {
        auto worker = rig.make(sonwright::AudioSource::microphone, false, false);
        worker->feedAudio(audio);
        return worker;
    }
    std::vector<DecodeCall> probeCalls() const {
        std::vector<DecodeCall> out;
        for (auto& call : rig.decoder->recorded())
            if (call.decodeStartFrame > 0) out.push_back(call);
        return out;
    }
};

std::vector<std::int64_t> idsOf(const std::vector<StreamingToken>& tokens) {
    std::vector<std::int64_t> ids;
    for (const auto& t : tokens) ids.push_back(t.tokenId);
    return ids;
}

TEST(WorkerSeamRepair, aProbeOfTheSeamInsertsTheWordHeardInItsLoudGap) {
    testing::TempDir folder;
    SeamLedger::setTestOverrideDirectory(folder.path());
    CapturedLog log;
    SeamRig seam;
    auto worker = seam.rig.make(sonwright::AudioSource::microphone, false, false);
    worker->setSeamLedgerScope(std::shared_ptr<SeamLedger>(SeamLedger::scope("seam", "mic")));
    worker->feedAudio(testing::tone(390400, -20));
    const auto state = worker->inspect();
    EXPECT_EQ(idsOf(state.accumulatedTokens), (std::vector<std::int64_t>{kHello, kCat, kTomorrow, kWorld}));
    EXPECT_EQ(state.seamRepairProbesUsed, 1);
    EXPECT_EQ(worker->committedTokenHighWater(), 4);
    // The probe runs to 25 frames past the gap: (177 + 25 + 1 - 118) × 1280 samples after 131,200 of context.
    const auto calls = seam.probeCalls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].samples.size(), 240000U);
    EXPECT_FALSE(log.matching("harvest INSERT «tomorrow» into 139...177 (kind=energyGap)").empty());
    EXPECT_FALSE(log.matching("probe 1/32").empty());
    EXPECT_FALSE(log.matching("applied 1 repair(s) (+0 arbitration swap(s)) over 1 target(s)").empty());

    worker->finishSeamLedger();
    SeamLedger::setTestOverrideDirectory(std::nullopt);
    std::vector<std::string> repairs;
    bool delta = false;
    for (const auto& line : SeamLedgerReader::readScope(folder.path() / "seam.mic.jsonl")) {
        if (line.kind == "repair")
            repairs.push_back(line.d["cls"].get<std::string>() + "/" + line.d["outcome"].get<std::string>() + "/" +
                              line.d["note"].get<std::string>() + "/" +
                              std::to_string(line.d["budget"].get<std::int64_t>()));
        if (line.kind == "commit" && line.d["op"].get<std::string>() == "repairSeam") delta = true;
    }
    EXPECT_EQ(repairs, (std::vector<std::string>{"seam/applied/energyGap/31"}));
    EXPECT_TRUE(delta);
}

// The seam goes unprobed and unchanged; `line` is expected in the log when not empty.
void expectNoProbe(const std::vector<float>& audio, const std::string& line) {
    CapturedLog log;
    SeamRig seam;
    auto worker = seam.fed(audio);
    const auto state = worker->inspect();
    EXPECT_EQ(idsOf(state.accumulatedTokens), (std::vector<std::int64_t>{kHello, kCat, kWorld}));
    EXPECT_EQ(state.seamRepairProbesUsed, 0);
    EXPECT_TRUE(seam.probeCalls().empty());
    if (!line.empty()) {
        EXPECT_FALSE(log.matching(line).empty()) << line;
    }
}

TEST(WorkerSeamRepair, seamsThatOfferNothingOrCannotBeAffordedSpendNoProbe) {
    {
        SCOPED_TRACE("a quiet gap is no target");
        expectNoProbe(testing::tone(390400, -60), "");
    }
    {
        SCOPED_TRACE("no budget");
        testing::ScopedTunables env{{"QUILLMERE_ASR_SEAM_PROBES", "0"}};
        expectNoProbe(testing::tone(390400, -20), "budget exhausted: 0/0 probes used, skipping seam 118...187");
    }
    {
        SCOPED_TRACE("repair off");
        testing::ScopedTunables env{{"QUILLMERE_ASR_SEAM_REPAIR", "0"}};
        expectNoProbe(testing::tone(390400, -20), "");
    }
}

TEST(WorkerSeamRepair, aFailedProbeIsSpentAndChangesNothing) {
    SeamRig seam;
    seam.probeFails = [](int) { return true; };
    auto worker = seam.fed();
    const auto state = worker->inspect();
    EXPECT_EQ(idsOf(state.accumulatedTokens), (std::vector<std::int64_t>{kHello, kCat, kWorld}));
    EXPECT_EQ(state.seamRepairProbesUsed, 1);
    EXPECT_EQ(seam.probeCalls().size(), 1U);
}

TEST(WorkerSeamRepair, anEmptyProbeIsRetriedFromTheQuietestContextStart) {
    CapturedLog log;
    SeamRig seam;
    seam.probeTokens = [](int probe) {
        return probe == 0 ? std::vector<StreamingToken>{}
                          : std::vector<StreamingToken>{tok(kTomorrow, 35), tok(kWorld, 60), tok(kHome, 75)};
    };
    // One silent frame 3,200 samples into the history: a context of 147,840 samples starts on it.
    auto audio = testing::tone(390400, -20);
    std::fill(audio.begin() + 3200, audio.begin() + 4480, 0.0F);
    auto worker = seam.fed(audio);
    const auto state = worker->inspect();
    EXPECT_EQ(idsOf(state.accumulatedTokens), (std::vector<std::int64_t>{kHello, kCat, kTomorrow, kWorld}));
    EXPECT_EQ(state.seamRepairProbesUsed, 2);
    const auto calls = seam.probeCalls();
    ASSERT_EQ(calls.size(), 2U);
    // Nominal context 131,200 samples; the retry's starts on the silent frame (147,840) and gives up
    // the 16,640 extra samples at its end: 147,840 + 92,160.
    EXPECT_EQ(calls[1].samples.size(), 240000U);
    EXPECT_FALSE(log.matching("alignment retry: context 8.20s → 9.24s, 1 harvest(s)").empty());
}

TEST(WorkerSeamRepair, aWordThatOnlySoundsLikeItsNeighbourIsRecordedAsAGap) {
    CapturedLog log;
    SeamRig seam;
    // "hat" next to "cat": an ambiguity over the neighbour, no new word.
    seam.probeTokens = [](int) { return std::vector<StreamingToken>{tok(12, 29), tok(kWorld, 60), tok(kHome, 75)}; };
    auto worker = seam.fed();
    const auto state = worker->inspect();
    EXPECT_EQ(idsOf(state.accumulatedTokens), (std::vector<std::int64_t>{kHello, kCat, kWorld}));
    ASSERT_FALSE(state.accumulatedGaps.empty());
    EXPECT_EQ(idsOf(state.accumulatedGaps.back().altTokens), (std::vector<std::int64_t>{12}));
    EXPECT_FALSE(log.matching("1 marker(s) recorded — no transcript change").empty());
}

TEST(WorkerSeamRepair, anArbitratedGapSwapsItsReadingsWhenTheProbeHearsTheOtherOne) {
    testing::ScopedTunables arbitrate{{"QUILLMERE_ASR_SEAM_ARBITRATE", "1"}};
    CapturedLog log;
    SeamRig seam;
    // The windows disagree at frame 140: "you" in the first, "there" in the second.
    seam.rig.decoder->setAnswer([&seam](const DecodeCall& call) {
        DecodeAnswer a;
        if (call.decodeStartFrame == 0) {
            a.tokens = seam.windows++ == 0 ? std::vector<StreamingToken>{tok(kHello, 10), tok(15, 140)}
                                           : std::vector<StreamingToken>{tok(16, 22), tok(kWorld, 60)};
            return a;
        }
        a.tokens = {tok(15, call.decodeStartFrame + 22), tok(kWorld, call.decodeStartFrame + 60),
                    tok(kHome, call.decodeStartFrame + 75)};
        return a;
    });
    auto worker = seam.fed();
    const auto state = worker->inspect();
    // The merge kept "there" over "you"; the probe hears "you", so the two change places.
    EXPECT_EQ(worker->detokenize(state.accumulatedTokens), "hello you world");
    ASSERT_EQ(state.accumulatedGaps.size(), 1U);
    EXPECT_EQ(state.accumulatedGaps[0].frameStart, 140);
    EXPECT_EQ(idsOf(state.accumulatedGaps[0].altTokens), (std::vector<std::int64_t>{16}));
    EXPECT_FALSE(log.matching("ARBITRATE «there» → «you» at 140...140").empty());
    EXPECT_FALSE(log.matching("1 target(s), 1 arbitration swap(s), nothing else provable — no change").empty());
}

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
