#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/ChunkProcessor.hpp"
#include "Sonwright/Shared/Cancellation.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "Sonwright/support/TransducerTestModels.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using namespace sonwright::testing;

namespace {

using Reads = std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>;

TEST(DualDecodeDecision, ChoosesByCountsConfidenceAndAgreement) {
    struct Case {
        DualDecodeTally a, b, c;
        std::int64_t agreed;
        char plan;
    };
    const std::vector<Case> cases{
        {{100, 90.0f}, {100, 90.0f}, {120, 120 * 0.92f}, 80, 'C'},
        {{100, 90.0f}, {100, 90.0f}, {120, 120 * 0.94f}, 80, 'A'},  // outside the 0.03 band
        {{100, 90.0f}, {100, 90.0f}, {114, 114 * 0.92f}, 80, 'A'},  // under 1.15 more tokens
        {{100, 90.0f}, {100, 90.0f}, {120, 120 * 0.92f}, 74, 'A'},  // under 75 % agreement
        {{100, 80.0f}, {85, 85 * 0.81f}, {100, 80.0f}, 100, 'B'},
        {{100, 80.0f}, {85, 85 * 0.8005f}, {100, 80.0f}, 100, 'A'},
        {{100, 80.0f}, {55, 55 * 0.9f}, {100, 80.0f}, 100, 'A'},
        {{100, 80.0f}, {95, 95 * 0.9f}, {100, 80.0f}, 100, 'A'},
        {{0, 0.0f}, {5, 4.5f}, {9, 9.0f}, 0, 'A'},  // nothing from plan A: A whatever the others did
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChunkProcessor::decideDualDecodePlan(c.a, c.b, c.c, c.agreed).plan, c.plan)
            << c.b.tokens << " " << c.c.tokens << " " << c.agreed;
    }
    EXPECT_EQ(ChunkProcessor::decideDualDecodePlan({}, {}, {}, 0).logLine,
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    EXPECT_EQ(ChunkProcessor::decideDualDecodePlan({100, 90.0f}, {85, 68.0f}, {120, 108.0f}, 80).logLine,
              "[dual-decode probe] A=(n=100, conf=0.9) B=(n=85, conf=0.8) C=(n=120, conf=0.9) B/A=0.85 C/A=1.2 "
              "C-agree=0.8 -> C");
}

class DualDecode : public ::testing::Test {
protected:
    DualDecode() {
        const auto folder = dir / "parakeet-tdt-0.6b-v3";
        writeModelSet(folder, AsrModelVersion::v3);
        asr = AsrManager::create(ASRConfig({.dualDecodeArbitration = true}), loadModelSet(folder, AsrModelVersion::v3));
    }

    // A word at every other frame (token 1 + f % 997) over the whole recording.
    std::shared_ptr<RecordingSampleSource> speech(std::int64_t samples) {
        std::vector<std::int64_t> tokens(static_cast<std::size_t>((samples + 1279) / 1280));
        for (std::size_t f = 0; f < tokens.size(); f += 2) tokens[f] = 1 + static_cast<std::int64_t>(f) % 997;
        auto audio = speechAudio(tokens);
        audio.resize(static_cast<std::size_t>(samples));
        return std::make_shared<RecordingSampleSource>(std::move(audio));
    }

    // One decodeOneChunk; returns its window reads and tokens.
    std::pair<Reads, TokenList> chunk(std::int64_t n, std::int64_t start, std::int64_t warmup, std::int64_t speechEnd) {
        auto source = speech(n);
        ChunkProcessor p(source, n, 2.0, 1280, 0);
        auto tokens = p.decodeOneChunk(1, start, 239360, warmup, speechEnd, *asr, 2, 240000, std::nullopt);
        return {source->windowReads(), tokens};
    }

    quillmere::testing::TempDir dir;
    std::shared_ptr<AsrManager> asr;
    LogCapture logs;
};

TEST_F(DualDecode, ChunkWindows) {
    auto [reads, tokens] = chunk(1000000, 0, 0, 1000000);
    EXPECT_EQ(reads, (Reads{{0, 239360}}));
    EXPECT_EQ(tokens.front().timestamp, 0);
    EXPECT_EQ(tokens.size(), 93u);  // not the stream's end: the token at the last frame is left

    // A warm-up prefix is decoded but its tokens are dropped; frames stay those of the recording.
    std::tie(reads, tokens) = chunk(1000000, 207360, 8960, 1000000);
    EXPECT_EQ(reads, (Reads{{198400, 437760 - 198400}}));
    EXPECT_EQ(tokens.front().timestamp, 162);
    EXPECT_EQ(tokens.front().token, 1 + 162 % 997);
    EXPECT_EQ(tokens.back().timestamp, 340);

    // The last chunk with speech to the end takes a full window from the left.
    std::tie(reads, tokens) = chunk(900000, 829440, 0, 900000);
    EXPECT_EQ(reads, (Reads{{661760, 900000 - 661760}}));
    EXPECT_EQ(tokens.front().timestamp, 648);
    EXPECT_EQ(tokens.back().timestamp, 702);  // the chunk ends the stream: its last word is probed

    // With trailing silence it ends at the end of speech, and it still ends the stream.
    std::tie(reads, tokens) = chunk(900000, 829440, 0, 880000);
    EXPECT_EQ(reads, (Reads{{641280, 880640 - 641280}}));
    EXPECT_EQ(tokens.back().timestamp, 686);

    // Nothing lies at or after the start: nothing is read.
    EXPECT_EQ(chunk(900000, 900000, 0, 900000), (std::pair<Reads, TokenList>{}));
    EXPECT_EQ(chunk(900000, 880000, 0, 870000), (std::pair<Reads, TokenList>{}));
}

TEST_F(DualDecode, OneChunkRecordingDecodesOnce) {
    auto source = speech(200000);
    ChunkProcessor p(source, 200000, 2.0, 1280, 0);
    std::vector<double> progress;
    auto result = p.processWithDualDecodeArbitration(
        asr, {asr}, 2, 240000, AsrModelVersion::v3, std::chrono::steady_clock::now(),
        [&](double f) { progress.push_back(f); }, std::nullopt);
    EXPECT_EQ(source->windowReads().size(), 1u);
    EXPECT_EQ(progress, (std::vector<double>{1.0}));
    EXPECT_EQ(logs.countContaining("[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) "
                                   "B/A=1.0 C/A=1.0 C-agree=1.0 -> A"),
              1u);
    EXPECT_EQ(result.tokenTimings->size(), 79u);  // frames 0, 2, ..., 156
}

TEST_F(DualDecode, LongRecordingsTakeTheArbitrationPathAndDecodeEveryWord) {
    // 60 s with a word every third frame: process() hands the job to the arbitration path.
    std::vector<std::int64_t> tokens(750, 0);
    std::size_t words = 0;
    for (std::size_t f = 0; f < tokens.size(); f += 3, ++words) tokens[f] = 1 + static_cast<std::int64_t>(f) % 997;
    auto source = std::make_shared<RecordingSampleSource>(speechAudio(tokens));
    ChunkProcessor p(source, source->sampleCount(), 2.0, 1280, 0);
    std::vector<double> progress;
    auto result = p.process(
        asr, std::chrono::steady_clock::now(), [&](double f) { progress.push_back(f); }, std::nullopt);
    EXPECT_EQ(result.tokenTimings->size(), words);
    EXPECT_EQ(logs.countContaining("[dual-decode probe] "), 1u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(p.process(asr, std::chrono::steady_clock::now(), nullptr, std::nullopt, stop.get_token()),
                 quillmere::CancellationError);
}

}  // namespace
