#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/LiveVoicedHoleScheduler.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/SettledVoicedHoleRepair.hpp"
#include "MergerFixtures.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace quillmere {
namespace {

using SRC = SeamRepairCoordinator;
using Target = SRC::RepairTarget;
const std::string W = "\u2581";

// Generated audio: silence with 440 Hz bursts at the given (start, end) seconds.
std::vector<float> toneBursts(double seconds, const std::vector<std::pair<double, double>>& bursts) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0F);
    for (const auto& [from, to] : bursts)
        for (auto i = static_cast<std::size_t>(from * 16000);
             i < static_cast<std::size_t>(to * 16000) && i < samples.size(); ++i)
            samples[i] = 0.5F * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000));
    return samples;
}

// A stand-in recognizer: one "▁tone" token at the first frame of every burst it hears.
class ToneWorker : public RedecodeWorker {
public:
    ToneWorker(std::atomic<int>& made, std::vector<std::size_t>* chunks) : chunks_(chunks) { ++made; }
    void feedAudio(const std::vector<float>& samples) override {
        if (chunks_) chunks_->push_back(samples.size());
        fed_.insert(fed_.end(), samples.begin(), samples.end());
    }
    std::vector<TokenList> finalizeAsUtterances() override {
        TokenList tokens;
        bool inBurst = false;
        for (std::size_t frame = 0; frame * 1280 < fed_.size(); ++frame) {
            double energy = 0;
            const auto end = std::min(fed_.size(), (frame + 1) * 1280);
            for (auto i = frame * 1280; i < end; ++i) energy += static_cast<double>(fed_[i]) * fed_[i];
            const bool loud = energy / static_cast<double>(end - frame * 1280) > 1e-3;
            if (loud && !inBurst) tokens.push_back(testing::token(toneId, static_cast<std::int64_t>(frame), 0.9F));
            inBurst = loud;
        }
        return {tokens};
    }
    static constexpr std::int64_t toneId = 900;

private:
    std::vector<std::size_t>* chunks_;
    std::vector<float> fed_;
};

// Installs fake neighbours for the life of the object.
class FakeServices {
public:
    FakeServices(bool canDecode = true) {
        vocabulary[ToneWorker::toneId] = W + "tone";
        vocabulary[1] = W + "one";
        vocabulary[2] = W + "two";
        VoicedHoleServices s;
        s.createStreamingAsrWorker = [this, canDecode](sonwright::AudioSource) -> std::unique_ptr<RedecodeWorker> {
            if (!canDecode) throw std::runtime_error("models not loaded");
            return std::make_unique<ToneWorker>(workersMade, &fedChunks);
        };
        s.sharedVocabulary = [this] { return std::optional<MergeVocabulary>(vocabulary); };
        s.assembleWords = [](const std::vector<TokenTiming>& timings) {
            std::vector<TranscriptionWord> words;
            for (const auto& t : timings) {
                const bool starts = t.token.rfind("\u2581", 0) == 0 || words.empty();
                if (starts) {
                    words.push_back({t.token.substr(t.token.rfind("\u2581", 0) == 0 ? 3 : 0), t.startTime, t.endTime,
                                     t.confidence});
                } else {
                    words.back().word += t.token;
                    words.back().end = t.endTime;
                    words.back().confidence = std::min(words.back().confidence, t.confidence);
                }
            }
            return words;
        };
        VoicedHoleServices::install(std::move(s));
    }
    ~FakeServices() { VoicedHoleServices::install(VoicedHoleServices::standIns()); }

    MergeVocabulary vocabulary;
    std::atomic<int> workersMade{0};
    std::vector<std::size_t> fedChunks;  // sample counts of every feed, in order
};

std::shared_ptr<const ChannelAudioSource> audio(std::vector<float> samples) {
    return std::make_shared<InMemoryChannelAudio>(std::move(samples));
}

TEST(VoicedHoleTargets, HolesWindowsAndBudget) {
    const auto voicedEverywhere = [](double from, double to) { return std::max(0.0, to - from); };
    const std::vector<TranscriptionWord> two{{"a", 0, 1, 0.9F}, {"b", 1.3, 2, 0.9F}};
    EXPECT_TRUE(SRC::voicedHoleTargets({two[0]}, 10, voicedEverywhere, 0.3, 0.3, 15, 0.4, 0, std::nullopt).empty());
    EXPECT_TRUE(SRC::voicedHoleTargets(two, 0, voicedEverywhere, 0.3, 0.3, 15, 0.4, 0, std::nullopt).empty());
    EXPECT_TRUE(SRC::voicedHoleTargets(two, 10, voicedEverywhere, 0.3, 0.3, 15, 0, 0, std::nullopt).empty());

    // A gap of exactly minHole with exactly minVoiced seconds; the audio is shorter than a window.
    auto t = SRC::voicedHoleTargets(
        {{"a", 0, 1.0, 0.9F}, {"b", 1.5, 2, 0.9F}}, 10, [](double, double) { return 0.64; }, 0.5, 0.64, 15, 1.0, 0,
        std::nullopt);
    ASSERT_EQ(t.size(), 1U);
    EXPECT_EQ(t[0], (Target{1.0, 1.5, 0.64, 0, 10}));

    // A short word nested inside a long one opens no gap after it.
    EXPECT_TRUE(SRC::voicedHoleTargets({{"long", 0, 5, 0.9F}, {"x", 1, 2, 0.9F}, {"y", 5.1, 6, 0.9F}}, 60,
                                       voicedEverywhere, 0.3, 0.1, 15, 1, 0, std::nullopt)
                    .empty());

    // Two 1 s holes 5 s apart: the more voiced one is placed centred, the other rides along.
    const std::vector<TranscriptionWord> words{{"a", 0, 20, 0.9F}, {"b", 21, 26, 0.9F}, {"c", 27, 60, 0.9F}};
    const auto measure = [](double from, double) { return from < 21.5 ? 0.9 : 0.8; };
    t = SRC::voicedHoleTargets(words, 100, measure, 0.3, 0.5, 15, 1, 0, std::nullopt);
    ASSERT_EQ(t.size(), 1U);
    EXPECT_EQ(t[0], (Target{20, 21, 0.9, 13, 28}));

    // Near the end the window slides back to keep its length; the budget admits one window.
    const std::vector<TranscriptionWord> late{{"a", 0, 5, 0.9F}, {"b", 6, 56, 0.9F}, {"c", 57, 59.9, 0.9F}};
    t = SRC::voicedHoleTargets(late, 60, voicedEverywhere, 0.3, 0.5, 15, 0.25, 0, std::nullopt);
    ASSERT_EQ(t.size(), 1U);
    t = SRC::voicedHoleTargets(late, 60, voicedEverywhere, 0.3, 0.5, 15, 1, 0, std::nullopt);
    ASSERT_EQ(t.size(), 2U);
    EXPECT_LT(t[0].windowStart, t[1].windowStart);
    EXPECT_EQ(t[1].windowEnd, 60);
    EXPECT_EQ(t[1].windowStart, 45);

    // The quiet start search moves the window to the quietest 80 ms before the hole, never after it.
    const auto quietAt = [](double from, double to) {
        return to - from < 0.1 && std::fabs(from - 11.48) < 0.01 ? 0.0 : 0.08;
    };
    t = SRC::voicedHoleTargets({{"a", 0, 20, 0.9F}, {"b", 21, 40, 0.9F}}, 100, quietAt, 0.3, 0.01, 15, 1, 2,
                               std::nullopt);
    ASSERT_EQ(t.size(), 1U);
    EXPECT_NEAR(t[0].windowStart, 11.48, 1e-9);
}

TEST(VoicedHoleTargets, VoicedSecondsFromAudio) {
    const auto samples = toneBursts(4, {{1, 2}});
    const InMemoryChannelAudio source(samples);
    EXPECT_NEAR(SRC::voicedSeconds(source, 0, 4, 16000, 1280, -45), 1.0, 0.081);
    EXPECT_EQ(SRC::voicedSeconds(source, 2.5, 2.5, 16000, 1280, -45), 0);
    EXPECT_EQ(SRC::voicedSeconds(source, 2.5, 4, 16000, 1280, -45), 0);

    // Three frames with the middle one loud; one and a half frames whose short last part is loud.
    std::vector<float> frames(3 * 1280, 0.0F);
    for (std::size_t i = 1280; i < 2560; ++i) frames[i] = 0.1F;
    const InMemoryChannelAudio three(frames);
    EXPECT_DOUBLE_EQ(SRC::voicedSeconds(three, 0, 0.24, 16000, 1280, -45), 0.08);
    EXPECT_DOUBLE_EQ(SRC::voicedSeconds(three, 0.04, 0.12, 16000, 1280, -45), 0.08);
    EXPECT_EQ(SRC::voicedSeconds(three, 0.2, 0.1, 16000, 1280, -45), 0);
}

TEST(VoicedHoleTargets, WindowStartsOnTheQuietestFrameAndTheBudgetHolds) {
    const std::vector<TranscriptionWord> words{{"a", 0, 28, 0.9F}, {"b", 32, 60, 0.9F}};
    const auto everywhere = [](double from, double to) { return std::max(0.0, to - from); };
    // Every trial frame equally voiced: the first trial, 2 s before the centred start, wins.
    auto t = SRC::voicedHoleTargets(words, 60, everywhere, 0.3, 0.64, 15, 0.4, 2, std::nullopt);
    ASSERT_EQ(t.size(), 1U);
    EXPECT_NEAR(t[0].windowStart, 20.5, 1e-9);
    EXPECT_NEAR(t[0].windowEnd, 35.5, 1e-9);
    // Only the frame at 23.3 s unvoiced.
    const auto quietAt = [](double from, double to) {
        return to - from < 0.1 && std::fabs(from - 23.3) < 0.01 ? 0.0 : std::max(0.0, to - from);
    };
    t = SRC::voicedHoleTargets(words, 60, quietAt, 0.3, 0.64, 15, 0.4, 2, std::nullopt);
    ASSERT_EQ(t.size(), 1U);
    EXPECT_NEAR(t[0].windowStart, 23.3, 1e-6);
    EXPECT_NEAR(t[0].windowEnd, 38.3, 1e-6);
    // A 30 s channel cannot afford a 15 s window at 40 %; a channel shorter than a window neither.
    EXPECT_TRUE(SRC::voicedHoleTargets({{"a", 0, 10, 0.9F}, {"b", 14, 30, 0.9F}}, 30, everywhere, 0.3, 0.64, 15, 0.4, 2,
                                       std::nullopt)
                    .empty());
    EXPECT_TRUE(SRC::voicedHoleTargets({{"a", 0, 4, 0.9F}, {"b", 8, 12, 0.9F}}, 12, everywhere, 0.3, 0.64, 15, 0.4, 2,
                                       std::nullopt)
                    .empty());
}

TEST(StretchedRedecode, TempoAndWindow) {
    const std::vector<double> ladder{0.75, 0.5, 0, 1.5};
    EXPECT_EQ(SRC::stretchTempo(7.4, ladder), 0.5);
    EXPECT_EQ(SRC::stretchTempo(7.5, ladder), 0.75);
    EXPECT_FALSE(SRC::stretchTempo(11.2, ladder));
    EXPECT_FALSE(SRC::stretchTempo(0, ladder));
    const auto atStart = SRC::stretchedRetryWindow({0.1, 2, 1, 0, 0}, 100, 0.5);
    ASSERT_TRUE(atStart);
    EXPECT_EQ(atStart->first, 0);
    EXPECT_GE(atStart->second - 0.064, 2);
    const auto atEnd = SRC::stretchedRetryWindow({95, 98, 1, 0, 0}, 100, 0.5);
    ASSERT_TRUE(atEnd);
    EXPECT_EQ(atEnd->second, 100);
    EXPECT_FALSE(SRC::stretchedRetryWindow({95, 99.95, 1, 0, 0}, 100, 0.5));

    // The default ladder: the slowest tempo whose window still holds the hole.
    const std::vector<double> fallback{0.5, 0.75};
    const std::vector<std::pair<double, std::optional<double>>> widths{
        {0, std::nullopt}, {7.416, 0.5}, {7.5, 0.75}, {11.156, 0.75}, {11.2, std::nullopt}};
    for (const auto& [width, tempo] : widths) EXPECT_EQ(SRC::stretchTempo(width, fallback), tempo) << width;
    EXPECT_FALSE(SRC::stretchTempo(1, {1.0}));

    const auto centred = SRC::stretchedRetryWindow({30, 33, 1, 0, 0}, 60, 0.5);
    ASSERT_TRUE(centred);
    EXPECT_NEAR(centred->first, 27.792, 1e-9);
    EXPECT_NEAR(centred->second, 35.272, 1e-9);
    EXPECT_EQ(SRC::stretchedRetryWindow({1, 3, 1, 0, 0}, 60, 0.5), (SRC::Bounds{0, 7.48}));
    const auto last = SRC::stretchedRetryWindow({57, 59, 1, 0, 0}, 59.5, 0.5);
    ASSERT_TRUE(last);
    EXPECT_NEAR(last->first, 52.02, 1e-9);
    EXPECT_EQ(last->second, 59.5);
    EXPECT_FALSE(SRC::stretchedRetryWindow({57, 59.45, 1, 0, 0}, 59.5, 0.5));
}

TEST(StretchedRedecode, WordsComeBackOnTheChannelTimeline) {
    FakeServices services;
    // A burst at 21.0 s; the window 20.0-27.48 s is heard at half speed.
    const auto samples = audio(toneBursts(40, {{21.0, 22.0}}));
    const auto words =
        SRC::makeStretchedRedecoder(samples, sonwright::AudioSource::system, services.vocabulary, 0.5)(20.0, 27.48);
    ASSERT_TRUE(words);
    ASSERT_EQ(words->size(), 1U);
    EXPECT_EQ(words->front().text, "tone");
    EXPECT_NEAR(words->front().startSec, 21.0, 0.1);  // two slowed frames of slack around the onset
    // Fed one second at a time, the stretched audio twice the window's length.
    std::size_t fed = 0;
    for (auto n : services.fedChunks) {
        EXPECT_LE(n, 16000U);
        fed += n;
    }
    EXPECT_NEAR(static_cast<double>(fed) / 16000, 2 * 7.48, 0.1);
    // A window starting before the source is clamped; times are offset by the clamped start.
    const auto early = SRC::makeStretchedRedecoder(audio(toneBursts(10, {{1.0, 1.5}})), sonwright::AudioSource::system,
                                                   services.vocabulary, 0.5)(-2.0, 5.48);
    ASSERT_TRUE(early);
    ASSERT_EQ(early->size(), 1U);
    EXPECT_NEAR(early->front().startSec, 1.0, 0.1);
    // Nothing decodes a window outside the source or a refused tempo.
    EXPECT_FALSE(
        SRC::makeStretchedRedecoder(samples, sonwright::AudioSource::system, services.vocabulary, 0.5)(50, 55));
    EXPECT_FALSE(
        SRC::makeStretchedRedecoder(samples, sonwright::AudioSource::system, services.vocabulary, 1.0)(20, 25));
}

TEST(IsolatedRedecoders, SpansAndTimeBase) {
    EXPECT_FALSE(SRC::clampedSampleRange(3, 3, 160000));
    EXPECT_FALSE(SRC::clampedSampleRange(-5, -1, 160000));
    EXPECT_FALSE(SRC::clampedSampleRange(NAN, 1, 160000));
    EXPECT_EQ(SRC::clampedSampleRange(-1, 20, 160000), (std::pair<std::int64_t, std::int64_t>{0, 160000}));
    EXPECT_EQ(SRC::clampedSampleRange(0, 20, 400000), (std::pair<std::int64_t, std::int64_t>{40000, 280000}));

    FakeServices services;
    const auto samples = audio(toneBursts(10, {{2.8, 3.2}}));
    const auto tokens = SRC::makeIsolatedTokenRedecoder(samples, sonwright::AudioSource::microphone)(2.0, 6.0);
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 1U);
    EXPECT_EQ(tokens->front().frameIndex, 25 + 10);
    const auto words =
        SRC::makeIsolatedRedecoder(samples, sonwright::AudioSource::microphone, services.vocabulary)(2.0, 6.0);
    ASSERT_TRUE(words);
    ASSERT_EQ(words->size(), 1U);
    EXPECT_NEAR(words->front().startSec, 2.8, 1e-9);
    const auto silence = SRC::makeIsolatedTokenRedecoder(samples, sonwright::AudioSource::microphone)(5, 9);
    ASSERT_TRUE(silence);
    EXPECT_TRUE(silence->empty());
    const int before = services.workersMade;
    EXPECT_FALSE(SRC::makeIsolatedTokenRedecoder(samples, sonwright::AudioSource::microphone)(6, 6));
    EXPECT_EQ(services.workersMade, before);

    // Fed one second at a time; a long window is decoded as the 15 s around its middle.
    services.fedChunks.clear();
    SRC::makeIsolatedTokenRedecoder(samples, sonwright::AudioSource::microphone)(1.0, 1.5);
    EXPECT_EQ(services.fedChunks, std::vector<std::size_t>{8000});
    services.fedChunks.clear();
    SRC::makeIsolatedTokenRedecoder(samples, sonwright::AudioSource::microphone)(1.0, 3.5);
    EXPECT_EQ(services.fedChunks, (std::vector<std::size_t>{16000, 16000, 8000}));
    const auto longSource = audio(toneBursts(40, {{5, 6}, {13.06, 13.5}}));
    const auto middle =
        SRC::makeIsolatedRedecoder(longSource, sonwright::AudioSource::system, services.vocabulary)(0.0, 40.0);
    ASSERT_TRUE(middle);
    ASSERT_EQ(middle->size(), 1U);
    EXPECT_NEAR(middle->front().startSec, 13.06, 1e-9);  // 12.5-27.5 s heard; the burst at 5 s is not
    FakeServices broken(false);
    EXPECT_FALSE(SRC::makeIsolatedTokenRedecoder(samples, sonwright::AudioSource::microphone)(2, 6));
}

class TokenRecoveriesTest : public ::testing::Test {
protected:
    void SetUp() override { SeamLedger::setTestOverrideDirectory(dir.path()); }
    void TearDown() override { SeamLedger::setTestOverrideDirectory(std::nullopt); }
    std::vector<std::string> notes(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& e : SeamLedgerReader::readScope(dir / (name + ".mic.jsonl")))
            out.push_back(e.d["outcome"].get<std::string>() + ":" + e.d["note"].get<std::string>());
        return out;
    }
    testing::TempDir dir;
    FakeServices services;
    // Committed words at 0 s and 4 s; speech at 1.5-2.5 s that no window decoded.
    const TokenList committed{testing::token(1, 0), testing::token(2, 50)};
    const std::shared_ptr<const ChannelAudioSource> samples = audio(toneBursts(40, {{1.5, 2.5}}));
};

TEST_F(TokenRecoveriesTest, RecoversSpeechInAHoleAndRecordsIt) {
    auto ledger = SeamLedger::scope("rec", "mic");
    const auto found =
        SRC::voicedHoleTokenRecoveries(committed, samples, 0, sonwright::AudioSource::microphone, services.vocabulary,
                                       40, nullptr, "liveHoleRepair:microphone", ledger.get());
    ledger->close();
    ASSERT_EQ(found.attempted.size(), 1U);
    ASSERT_EQ(found.tokens.size(), 1U);
    EXPECT_EQ(found.tokens[0].frameIndex, 18);
    EXPECT_EQ(notes("rec"), std::vector<std::string>{"placed:live voiced-hole window, 1 token(s) decoded"});

    // A slice starting at 600 s: channel frames count from the channel's start, not the slice's.
    const auto shifted = SRC::voicedHoleTokenRecoveries(
        {testing::token(1, 7688), testing::token(2, 7738)}, audio(toneBursts(40, {{16.5, 17.5}})), 600,
        sonwright::AudioSource::microphone, services.vocabulary, 640, nullptr, "t", nullptr);
    ASSERT_EQ(shifted.tokens.size(), 1U);
    EXPECT_EQ(shifted.tokens[0].frameIndex, 7706);
}

TEST_F(TokenRecoveriesTest, RefusalsAndGates) {
    auto ledger = SeamLedger::scope("refused", "mic");
    // The hole ends after the settled end: volatile tail, never decoded.
    auto found = SRC::voicedHoleTokenRecoveries({testing::token(1, 0), testing::token(2, 494)}, samples, 0,
                                                sonwright::AudioSource::microphone, services.vocabulary, 38, nullptr,
                                                "t", ledger.get());
    EXPECT_TRUE(found.attempted.empty());
    // Already attempted.
    found = SRC::voicedHoleTokenRecoveries(
        committed, samples, 0, sonwright::AudioSource::microphone, services.vocabulary, 40,
        [](const Target&) { return true; }, "t", ledger.get());
    EXPECT_TRUE(found.attempted.empty());
    ledger->close();
    EXPECT_EQ(notes("refused"), (std::vector<std::string>{"skipped:live voiced-hole target not resident",
                                                          "skipped:live voiced-hole target not resident"}));
    const auto records = SeamLedgerReader::readScope(dir / "refused.mic.jsonl");
    EXPECT_EQ(records[0].d["skip"], "volatileTail");
    EXPECT_EQ(records[1].d["skip"], "alreadyAttempted");
    EXPECT_EQ(services.workersMade, 0);

    EXPECT_TRUE(SRC::voicedHoleTokenRecoveries(committed, samples, 0, sonwright::AudioSource::microphone,
                                               services.vocabulary, 0, nullptr, "t", nullptr)
                    .attempted.empty());
    EXPECT_TRUE(SRC::voicedHoleTokenRecoveries({committed[0]}, samples, 0, sonwright::AudioSource::microphone,
                                               services.vocabulary, 40, nullptr, "t", nullptr)
                    .attempted.empty());
    testing::ScopedTunables off{{"QUILLMERE_ASR_VOICED_HOLE_REPAIR", "0"}};
    EXPECT_TRUE(SRC::voicedHoleTokenRecoveries(committed, samples, 0, sonwright::AudioSource::microphone,
                                               services.vocabulary, 40, nullptr, "t", nullptr)
                    .attempted.empty());
}

TEST_F(TokenRecoveriesTest, UnderYieldingSystemHolesAreRetriedSlowedDown) {
    // Two seconds of speech decoded as one word: fewer than one word per voiced second.
    const auto longSpeech = audio(toneBursts(40, {{1.2, 3.2}}));
    auto ledger = SeamLedger::scope("stretch", "mic");
    const auto system = SRC::voicedHoleTokenRecoveries(committed, longSpeech, 0, sonwright::AudioSource::system,
                                                       services.vocabulary, 40, nullptr, "t", ledger.get());
    ledger->close();
    const auto lines = notes("stretch");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1], "placed:stretched retry tempo=0.5, 1 token(s) decoded");
    EXPECT_EQ(services.workersMade, 2);
    SRC::voicedHoleTokenRecoveries(committed, longSpeech, 0, sonwright::AudioSource::microphone, services.vocabulary,
                                   40, nullptr, "t", nullptr);
    EXPECT_EQ(services.workersMade, 3);  // the microphone channel is never retried
    EXPECT_FALSE(system.tokens.empty());
}

TEST(VoicedHoleWordRecoveries, FinishedRecordingRecoversWordsInGaps) {
    FakeServices services;
    const std::vector<TranscriptionWord> words{{"one", 0, 0.4, 0.9F}, {"two", 39, 39.4, 0.9F}};
    const auto found = SRC::voicedHoleRecoveries(words, audio(toneBursts(40, {{19, 20}})),
                                                 sonwright::AudioSource::microphone, "Import");
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].word, "tone");
    EXPECT_NEAR(found[0].start, 19.0, 1e-9);
    EXPECT_TRUE(
        SRC::voicedHoleRecoveries({words[0]}, audio(toneBursts(10, {})), sonwright::AudioSource::system, "x").empty());
}

// A worker whose committed tokens the test controls.
class FakeHost : public SettledRepairHost {
public:
    TokenList tokens;
    std::int64_t highWater = 0;
    bool finalizing = false;
    bool finalizeDuringDecode = false;
    int actorCalls = 0;
    SeamLedger* ledgerValue = nullptr;

    sonwright::AudioSource source() const override { return sonwright::AudioSource::microphone; }
    SeamLedger* ledger() const override { return ledgerValue; }
    std::string detokenize(const TokenList& t) const override { return std::to_string(t.size()); }
    void onActor(const std::function<void(CommittedState&)>& body) override {
        if (++actorCalls == 2 && finalizeDuringDecode) finalizing = true;
        CommittedState state{tokens, highWater, finalizing, false};
        body(state);
    }
};

TEST(SettledVoicedHoleRepair, SplicesWhatTheLiveDecodingLeftOpen) {
    FakeServices services;
    const auto samples = audio(toneBursts(40, {{1.5, 2.5}}));
    FakeHost host;
    host.tokens = {testing::token(1, 0), testing::token(2, 50)};
    {
        auto outcome = SettledVoicedHoleRepair::repairSettledVoicedHoles(host, samples, 0, 40, nullptr);
        EXPECT_EQ(outcome.inserted, 0);  // live repair is off by default
        EXPECT_TRUE(outcome.attempted.empty());
    }
    testing::ScopedTunables on{{"QUILLMERE_LIVE_HOLE_REPAIR", "1"}};
    auto outcome = SettledVoicedHoleRepair::repairSettledVoicedHoles(host, samples, 0, 40, nullptr);
    EXPECT_EQ(outcome.attempted.size(), 1U);
    EXPECT_EQ(outcome.inserted, 1);
    ASSERT_EQ(host.tokens.size(), 3U);
    EXPECT_EQ(host.tokens[1].tokenId, ToneWorker::toneId);
    EXPECT_EQ(host.highWater, 3);

    FakeHost finishing;
    finishing.tokens = {testing::token(1, 0), testing::token(2, 50)};
    finishing.finalizeDuringDecode = true;
    outcome = SettledVoicedHoleRepair::repairSettledVoicedHoles(finishing, samples, 0, 40, nullptr);
    EXPECT_EQ(outcome.inserted, 0);
    EXPECT_EQ(outcome.attempted.size(), 1U);
    EXPECT_EQ(finishing.tokens.size(), 2U);

    FakeHost empty;
    EXPECT_TRUE(SettledVoicedHoleRepair::repairSettledVoicedHoles(empty, samples, 0, 40, nullptr).attempted.empty());
}

// A real rolling buffer at 100 samples a second, filled up to `seconds` of buffer time.
std::shared_ptr<RollingAudioBuffer> ring(double maxSeconds) {
    return std::make_shared<RollingAudioBuffer>("mic", 100, maxSeconds);
}
void fillTo(RollingAudioBuffer& buffer, double seconds) {
    const auto missing = static_cast<std::size_t>(std::llround((seconds - buffer.totalCapturedSeconds()) * 100));
    const std::vector<float> silence(missing, 0.0F);
    buffer.append(silence);
}

struct FakeRepairWorker : LiveVoicedHoleScheduler::RepairWorker {
    double frontier = 0;
    std::vector<std::pair<double, double>> slices;  // (base, settledEnd)
    std::vector<bool> skippedHole;
    double committedFrontierSeconds() override { return frontier; }
    SettledVoicedHoleRepair::Outcome repairSettledVoicedHoles(std::shared_ptr<const ChannelAudioSource>, double base,
                                                              double settledEnd,
                                                              const std::function<bool(const Target&)>& skip) override {
        slices.emplace_back(base, settledEnd);
        const Target hole{12.0, 13.0, 1, 0, 15};
        skippedHole.push_back(skip(hole));
        return {2, {hole}};
    }
};

TEST(LiveVoicedHoleScheduler, SlicesBehindTheFrontierOnAManualClock) {
    testing::ScopedTunables on{{"QUILLMERE_LIVE_HOLE_REPAIR", "1"}};
    auto clock = std::make_shared<ManualClock>();
    auto buffer = ring(600);
    auto worker = std::make_shared<FakeRepairWorker>();
    fillTo(*buffer, 55);  // 40 s settled after the 15 s lag
    worker->frontier = 60;
    LiveVoicedHoleScheduler scheduler({{"mic", worker, buffer, 0}}, clock);
    scheduler.start();
    scheduler.start();
    clock->advance(10);
    scheduler.waitForTicks(1);
    ASSERT_EQ(worker->slices.size(), 1U);
    EXPECT_EQ(worker->slices[0], (std::pair<double, double>{0, 30}));
    clock->advance(10);
    scheduler.waitForTicks(2);
    EXPECT_EQ(worker->slices.size(), 1U);  // [30, 60] waits for 60 s settled
    fillTo(*buffer, 80);
    worker->frontier = 70;
    clock->advance(10);
    scheduler.waitForTicks(3);
    ASSERT_EQ(worker->slices.size(), 2U);
    EXPECT_EQ(worker->slices[1], (std::pair<double, double>{15, 60}));
    EXPECT_TRUE(worker->skippedHole[1]);  // the hole tried in the first slice is passed over
    EXPECT_EQ(scheduler.summary(), (LiveVoicedHoleScheduler::Summary{2, 1, 4}));

    scheduler.suspendForBriefing();
    scheduler.suspendForBriefing();
    scheduler.resumeAfterBriefing();
    fillTo(*buffer, 200);
    worker->frontier = 200;
    clock->advance(10);
    scheduler.waitForTicks(4);
    EXPECT_EQ(worker->slices.size(), 2U);
    scheduler.resumeAfterBriefing();
    scheduler.resumeAfterBriefing();
    clock->advance(10);
    scheduler.waitForTicks(5);
    EXPECT_EQ(worker->slices.size(), 3U);

    scheduler.cancel();
    scheduler.waitForTicks(1000);  // returns once the loop has ended
    EXPECT_FALSE(scheduler.isRunning());
    EXPECT_EQ(scheduler.summary().slicesRun, 3);
    scheduler.start();
    EXPECT_FALSE(scheduler.isRunning());
}

TEST(LiveVoicedHoleScheduler, ResyncsWhenTheRingHasMovedOnAndStaysOffByDefault) {
    auto clock = std::make_shared<ManualClock>();
    auto buffer = ring(100);
    auto worker = std::make_shared<FakeRepairWorker>();
    {
        LiveVoicedHoleScheduler off({{"mic", worker, buffer, 0}}, clock);
        off.start();
        EXPECT_FALSE(off.isRunning());
        EXPECT_EQ(off.summary(), LiveVoicedHoleScheduler::Summary{});
        off.cancel();
    }
    testing::ScopedTunables on{{"QUILLMERE_LIVE_HOLE_REPAIR", "1"}};
    fillTo(*buffer, 200);  // the ring keeps the last 100 s
    worker->frontier = 200;
    LiveVoicedHoleScheduler scheduler({{"mic", worker, buffer, 0}}, clock);
    scheduler.start();
    clock->advance(10);
    scheduler.waitForTicks(1);
    EXPECT_TRUE(worker->slices.empty());
    EXPECT_EQ(scheduler.summary().slicesRun, 0);
    clock->advance(10);
    scheduler.waitForTicks(2);
    ASSERT_EQ(worker->slices.size(), 1U);
    EXPECT_EQ(worker->slices[0], (std::pair<double, double>{100, 130}));
}

TEST(LiveVoicedHoleScheduler, NoChannelsAndCancelBeforeStart) {
    testing::ScopedTunables on{{"QUILLMERE_LIVE_HOLE_REPAIR", "1"}};
    auto clock = std::make_shared<ManualClock>();
    LiveVoicedHoleScheduler empty({}, clock);
    empty.start();
    clock->advance(10);
    empty.waitForTicks(1);
    EXPECT_TRUE(empty.isRunning());
    LiveVoicedHoleScheduler never({}, clock);
    never.cancel();
    never.cancel();
    never.start();
    EXPECT_FALSE(never.isRunning());
}

}  // namespace
}  // namespace quillmere
