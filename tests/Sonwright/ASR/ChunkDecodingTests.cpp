#include "Core/Task.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"
#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/ChunkProcessor.hpp"
#include "Sonwright/Shared/Cancellation.hpp"

#include "Sonwright/support/TransducerTestModels.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using namespace sonwright::testing;

namespace {

using Ids = std::vector<std::int64_t>;

// The word spoken at frame f: distinct ids below the vocabulary's 1000, never a blank id.
std::int64_t tokenAt(std::int64_t f) { return 1 + f % 997; }

// `frames` frames with a word at every frame listed.
std::vector<float> speechAt(std::int64_t frames, const std::vector<std::int64_t>& at) {
    std::vector<std::int64_t> tokens(static_cast<std::size_t>(frames), 0);
    for (auto f : at) tokens.at(static_cast<std::size_t>(f)) = tokenAt(f);
    return speechAudio(tokens);
}

std::vector<std::int64_t> everyThirdFrame(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> frames;
    for (std::int64_t f = from; f < to; f += 3) frames.push_back(f);
    return frames;
}

// Closes the front-end gate for a transcription run on another thread; however the test ends,
// the gate opens again and the run finishes before the test's objects go.
class GatedRun {
public:
    template <class F>
    explicit GatedRun(F&& body) {
        FrontEndGate::close();
        task_ = quillmere::Task<ASRResult>::run(std::forward<F>(body));
    }
    ~GatedRun() {
        FrontEndGate::open();
        task_.wait();
    }
    ASRResult get() {
        FrontEndGate::open();
        return task_.get();
    }

private:
    quillmere::Task<ASRResult> task_;
};

class ChunkDecoding : public ::testing::Test {
protected:
    std::shared_ptr<AsrManager> manager(AsrModelVersion version, ASRConfig config = {}) {
        const auto folder = dir / AsrModelVersions::repo(version).folderName();
        if (!std::filesystem::exists(folder)) writeModelSet(folder, version);
        return AsrManager::create(std::move(config), loadModelSet(folder, version));
    }

    ASRResult run(const std::shared_ptr<AsrManager>& asr, const std::shared_ptr<RecordingSampleSource>& source,
                  const TranscriptionProgressHandler& progress = nullptr, const std::stop_token& stop = {}) {
        ChunkProcessor processor(source, source->sampleCount(), 2.0, 1280, 0);
        return processor.process(asr, std::chrono::steady_clock::now(), progress, std::nullopt, stop);
    }

    static std::vector<std::pair<std::int64_t, double>> tokensAndStarts(const ASRResult& r) {
        std::vector<std::pair<std::int64_t, double>> out;
        for (const auto& t : *r.tokenTimings) out.emplace_back(t.tokenId, t.startTime);
        return out;
    }

    quillmere::testing::TempDir dir;
};

TEST_F(ChunkDecoding, LongAudioDecodesIntoTheSpokenTokensOnEveryPath) {
    const auto spoken = everyThirdFrame(0, 560);  // 45 s: three chunks
    const auto audio = speechAt(563, spoken);
    std::vector<std::pair<std::int64_t, double>> expected;
    for (auto f : spoken)
        expected.emplace_back(tokenAt(f), static_cast<double>(std::max<std::int64_t>(f - 1, 0)) * 0.08);

    for (auto version : {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m}) {
        for (std::int64_t workers : {1, 4}) {
            auto source = std::make_shared<RecordingSampleSource>(audio);
            auto result = run(manager(version, ASRConfig({.parallelChunkConcurrency = workers})), source);
            const auto got = tokensAndStarts(result);
            ASSERT_EQ(got.size(), expected.size()) << AsrModelVersions::caseName(version) << " x" << workers;
            for (std::size_t i = 0; i < got.size(); ++i) {
                // Every token keeps the frame of its own audio, whichever chunk it came from.
                ASSERT_EQ(got[i].first, expected[i].first) << i;
                ASSERT_NEAR(got[i].second, expected[i].second, 1e-9) << i;
            }
            EXPECT_DOUBLE_EQ(result.duration, 563 * 1280 / 16000.0);
        }
    }
}

TEST_F(ChunkDecoding, AChunkIsReadOnlyWhenAWorkerIsFree) {
    // Ten chunks of the regular plan (mel context: v2), four workers.
    auto asr = manager(AsrModelVersion::v2, ASRConfig({.parallelChunkConcurrency = 4}));
    auto source = std::make_shared<RecordingSampleSource>(speechAt(10 * 161 + 30, everyThirdFrame(0, 1600)));
    GatedRun task([&] { return run(asr, source); });
    FrontEndGate::waitForArrivals(4);
    EXPECT_EQ(source->windowReads().size(), 4u);
    FrontEndGate::releaseOne();
    FrontEndGate::waitForArrivals(5);  // one chunk collected, the fifth read and dispatched
    EXPECT_EQ(source->windowReads().size(), 5u);
    EXPECT_EQ(task.get().tokenTimings->size(), everyThirdFrame(0, 1600).size());
    EXPECT_EQ(source->windowReads().size(), 10u);
}

TEST_F(ChunkDecoding, ProgressIsReportedForEveryChunkButTheLast) {
    const std::int64_t frames = 3 * 161 + 20;
    auto source = std::make_shared<RecordingSampleSource>(speechAt(frames, {5}));
    std::vector<double> fractions;
    run(manager(AsrModelVersion::v2), source, [&](double f) { fractions.push_back(f); });
    const double n = static_cast<double>(frames * 1280);
    ASSERT_EQ(fractions.size(), 2u);
    EXPECT_DOUBLE_EQ(fractions[0], 238080 / n);
    EXPECT_DOUBLE_EQ(fractions[1], (206080 + 238080) / n);
}

TEST_F(ChunkDecoding, ALastChunkWhoseSpeechEndsEarlyReadsFurtherLeft) {
    // v3 knows where speech ends: the second chunk is widened to the left up to a full window
    // and ends at the end of speech, and only its tokens from its own start on are emitted.
    const std::int64_t frames = 260;
    auto source = std::make_shared<RecordingSampleSource>(speechAt(frames, everyThirdFrame(0, 200)));
    auto result = run(manager(AsrModelVersion::v3, ASRConfig({.seamGapRepair = false})), source);
    const auto reads = source->windowReads();
    ASSERT_EQ(reads.size(), 2u);
    const std::int64_t speechEnd = 199 * 1280;  // the end of the last spoken block (frame 198)
    EXPECT_EQ(reads[1].first + reads[1].second, speechEnd);
    EXPECT_GE(reads[1].second, 239360 - 1280);
    EXPECT_EQ(result.tokenTimings->size(), everyThirdFrame(0, 200).size());
}

TEST_F(ChunkDecoding, SilenceGivesAnEmptyResult) {
    auto source = std::make_shared<RecordingSampleSource>(std::vector<float>(400000, 0.0f));
    auto result = run(manager(AsrModelVersion::v3), source);
    EXPECT_EQ(result.text, "");
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_TRUE(result.tokenTimings->empty());
    EXPECT_DOUBLE_EQ(result.duration, 25.0);
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
}

TEST_F(ChunkDecoding, AFailedReadEndsTheWholeTranscription) {
    auto source = std::make_shared<RecordingSampleSource>(speechAt(10 * 161, everyThirdFrame(0, 1600)), 100000, 3);
    EXPECT_THROW(run(manager(AsrModelVersion::v2), source), std::runtime_error);
}

TEST_F(ChunkDecoding, CancellationStopsTheChunksInFlightAndReturnsNothing) {
    auto asr = manager(AsrModelVersion::v2, ASRConfig({.parallelChunkConcurrency = 4}));
    auto source = std::make_shared<RecordingSampleSource>(speechAt(10 * 161, everyThirdFrame(0, 1600)));
    std::stop_source stop;
    GatedRun task([&] { return run(asr, source, nullptr, stop.get_token()); });
    FrontEndGate::waitForArrivals(4);
    stop.request_stop();
    EXPECT_THROW(task.get(), quillmere::CancellationError);
    EXPECT_EQ(source->windowReads().size(), 4u);
}

TEST_F(ChunkDecoding, WindowsDecodedSideBySideShareTheMachine) {
    // Each of the windows decoding at once gets an equal share of the cores, at least one; a
    // window alone keeps every core.
    const struct {
        std::int64_t windows;
        int cores, threads;
    } splits[] = {{1, 16, 16}, {2, 16, 8}, {3, 16, 5}, {16, 16, 1}, {40, 16, 1}, {4, 1, 1}};
    for (const auto& s : splits) EXPECT_EQ(ChunkProcessor::windowThreads(s.windows, s.cores), s.threads) << s.windows;

    const int cores = quillmere::runtime::hardwareThreads();
    auto asr = manager(AsrModelVersion::v3, ASRConfig({.parallelChunkConcurrency = 2}));
    run(asr, std::make_shared<RecordingSampleSource>(speechAt(563, everyThirdFrame(0, 560))));
    EXPECT_EQ(lastEncoderThreads(), ChunkProcessor::windowThreads(2, cores));
    TdtDecoderState state(2);
    asr->transcribe(speechAt(100, {5}), state);
    EXPECT_EQ(lastEncoderThreads(), cores) << "a single window runs on the encoder's own budget";
}

TEST(ChunkTokens, MisalignedHypothesesAreRefused) {
    TdtHypothesis h;
    h.ySequence = {1, 2};
    h.timestamps = {3, 4};
    h.tokenConfidences = {0.5f, 0.5f};
    h.tokenDurations = {1};  // of the wrong length: taken as zeros
    auto tokens = ChunkProcessor::chunkTokens(h, 10);
    EXPECT_EQ(tokens, (TokenList{{1, 3, 0.5f, 0}, {2, 4, 0.5f, 0}}));
    EXPECT_TRUE(ChunkProcessor::chunkTokens(h, 0).empty());
    h.timestamps = {3};
    try {
        ChunkProcessor::chunkTokens(h, 10);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
    }
}

}  // namespace
