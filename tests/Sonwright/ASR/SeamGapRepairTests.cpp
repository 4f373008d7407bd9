#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/ChunkProcessor.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "Sonwright/support/TransducerTestModels.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using namespace sonwright::testing;

namespace {

// Audio of constant-amplitude blocks.
std::vector<float> blocks(std::int64_t count, float amplitude) {
    return std::vector<float>(static_cast<std::size_t>(count * 1280), amplitude);
}

ChunkProcessor over(std::shared_ptr<AudioSampleSource> source) {
    const auto n = source->sampleCount();
    return ChunkProcessor(std::move(source), n, 2.0, 1280, 0);
}

TEST(SeamGapRepair, AdaptiveThresholdAndSpeechMeasure) {
    struct Case {
        float amplitude;
        float threshold;
    };
    for (const auto& c : std::vector<Case>{{0.0f, 0.008f}, {0.01f, 0.003f}, {0.1f, 0.008f}, {0.001f, 0.0005f}}) {
        auto p = over(std::make_shared<ArrayAudioSampleSource>(blocks(20, c.amplitude)));
        EXPECT_NEAR(p.adaptiveSpeechRmsThreshold(), c.threshold, 1e-7) << c.amplitude;
    }
    // Three loud blocks and a quiet one, then a partial block that is never measured.
    auto audio = blocks(3, 0.1f);
    audio.resize(5 * 1280 + 100, 0.0f);
    auto p = over(std::make_shared<ArrayAudioSampleSource>(audio));
    EXPECT_NEAR(p.speechLikeSeconds(0, 5 * 1280 + 100, 0.05f), 0.24, 1e-12);
    EXPECT_NEAR(p.speechLikeSeconds(1280, 2 * 1280 + 1279, 0.05f), 0.08, 1e-12);
}

class Repair : public ::testing::Test {
protected:
    Repair() {
        const auto folder = dir / "parakeet-tdt-0.6b-v3";
        Vocabulary pieces = vocabulary(1000, {{900, "\u2581The"}, {901, "\u2581the"}, {902, ","}});
        writeModelSet(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, pieces);
        asr = AsrManager::create({}, loadModelSet(folder, AsrModelVersion::v3));
    }

    // Speech with token `tokenAt[f]` at each listed frame; the list the merge left has only
    // the tokens at `kept` frames.
    TokenList repair(std::int64_t frames, const std::map<std::int64_t, std::int64_t>& tokenAt,
                     const std::vector<std::int64_t>& kept) {
        std::vector<std::int64_t> blockTokens(static_cast<std::size_t>(frames), 0);
        for (auto [f, t] : tokenAt) blockTokens[static_cast<std::size_t>(f)] = t;
        source = std::make_shared<RecordingSampleSource>(speechAudio(blockTokens));
        auto p = over(source);
        TokenList list;
        for (auto f : kept) list.push_back({tokenAt.at(f), f, 0.9f, 1});
        const auto pieces = asr->vocabulary();
        return p.repairSeamGaps(list, *asr, 2, 240000, 1.5, p.adaptiveSpeechRmsThreshold(),
                                ChunkProcessor::spliceSafeTokenIds(*pieces), *pieces, std::nullopt);
    }

    static std::vector<std::int64_t> frames(const TokenList& list) {
        std::vector<std::int64_t> out;
        for (const auto& t : list) out.push_back(t.timestamp);
        return out;
    }

    quillmere::testing::TempDir dir;
    std::shared_ptr<AsrManager> asr;
    std::shared_ptr<RecordingSampleSource> source;
    LogCapture logs;
};

TEST_F(Repair, RestoresSpeechLostInAGap) {
    std::map<std::int64_t, std::int64_t> words;
    for (std::int64_t f = 0; f < 100; f += 3) words[f] = 1 + f;
    auto repaired = repair(100, words, {0, 3, 30, 33, 96, 99});
    std::vector<std::int64_t> expected;
    for (std::int64_t f = 0; f < 100; f += 3) expected.push_back(f);
    EXPECT_EQ(frames(repaired), expected);  // sorted, every input token kept
    EXPECT_EQ(logs.countContaining("Seam-gap repair: recovered 8 tokens in 0.32s\u20132.40s gap"), 1u);
    EXPECT_EQ(logs.countContaining("Seam-gap repair: recovered 20 tokens in 2.72s\u20137.68s gap"), 1u);
    // The recording is shorter than a window: for each gap one window from 0 covers it all.
    EXPECT_EQ(source->windowReads(), (std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>(2, {0, 100 * 1280})));
}

TEST_F(Repair, OnlyLongGapsWithEnoughSpeechAreReDecoded) {
    std::map<std::int64_t, std::int64_t> dense{{0, 1}, {18, 19}, {19, 20}};
    for (std::int64_t f = 2; f < 18; f += 2) dense[f] = 1 + f;
    // 17 frames from the end of the token at 0 to the one at 18: never examined.
    EXPECT_EQ(frames(repair(30, dense, {0, 18})), (std::vector<std::int64_t>{0, 18}));
    // 18 frames to the token at 19: examined and, with 0.64 s of speech in it, repaired.
    EXPECT_EQ(frames(repair(30, dense, {0, 19})).size(), 10u);
    // 18 frames with only three blocks of speech (0.24 s): not re-decoded.
    std::map<std::int64_t, std::int64_t> sparse{{0, 1}, {5, 6}, {10, 11}, {17, 18}, {19, 20}};
    EXPECT_EQ(frames(repair(30, sparse, {0, 19})), (std::vector<std::int64_t>{0, 19}));
    EXPECT_EQ(source->reads().back().second, 1280);  // only 80 ms blocks were read
}

TEST_F(Repair, RestoredTokensDoNotRepeatTheWordBeforeTheGap) {
    std::map<std::int64_t, std::int64_t> words{{20, 900}};
    for (std::int64_t f = 23; f < 60; f += 3) words[f] = 1 + f;
    // The word before the gap is "The" at 20; the re-decode hears "the" at 22, within 6 frames.
    words[22] = 901;
    auto repaired = repair(70, words, {20, 59});
    ASSERT_GE(repaired.size(), 3u);
    EXPECT_EQ(repaired[1].timestamp, 23);
}

TEST_F(Repair, AGapThatRestoresNothingIsTriedOnceWithBothWindows) {
    // The gap's speech only repeats the words at either side of it ("The" before, word 7 after),
    // within six frames: both windows are decoded, nothing is restored, no later pass retries.
    std::map<std::int64_t, std::int64_t> words{{0, 900}, {2, 901}, {3, 900}, {4, 901}, {5, 900},
                                               {6, 901}, {24, 7},  {26, 7},  {28, 7},  {30, 7}};
    auto repaired = repair(40, words, {0, 30});
    EXPECT_EQ(frames(repaired), (std::vector<std::int64_t>{0, 30}));
    EXPECT_EQ(source->windowReads().size(), 0u);
    std::size_t windows = 0;
    for (const auto& r : source->reads()) windows += r.second == 40 * 1280;
    EXPECT_EQ(windows, 2u);
}

TEST_F(Repair, StopsAfterThirtyTwoGaps) {
    // 33 gaps of 24 frames, each full of speech: the 33rd stays unrepaired.
    std::map<std::int64_t, std::int64_t> words;
    std::vector<std::int64_t> kept;
    for (std::int64_t g = 0; g <= 33; ++g) {
        kept.push_back(25 * g);
        for (std::int64_t f = 25 * g; f < 25 * g + 25 && f <= 25 * 33; f += 3) words[f] = 1 + f % 997;
        words[25 * g] = 1 + (25 * g) % 997;
    }
    auto repaired = repair(25 * 33 + 5, words, kept);
    std::size_t lastGap = 0;
    for (const auto& t : repaired) lastGap += t.timestamp > 25 * 32 && t.timestamp < 25 * 33;
    EXPECT_EQ(lastGap, 0u);
    std::size_t firstGap = 0;
    for (const auto& t : repaired) firstGap += t.timestamp > 0 && t.timestamp < 25;
    EXPECT_GT(firstGap, 0u);
}

}  // namespace
