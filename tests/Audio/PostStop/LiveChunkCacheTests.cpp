#include "Audio/PostStop/CacheAwareChunkExtraction.hpp"
#include "Audio/PostStop/LiveChunkEmbeddingScheduler.hpp"
#include "Audio/PostStop/LiveChunkVerification.hpp"
#include "PostStopTestSupport.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::chunkResult;
using Result = LiveChunkVerification::PreClusteringResult;

TEST(LiveChunkVerificationTests, EmptyResultsMatchWithTheSentinelSimilarity) {
    const auto c = LiveChunkVerification::compare(Result{}, Result{});
    EXPECT_TRUE(c.matches());
    EXPECT_EQ(c.message(), "LIVE-CHUNK VERIFY: assembled=0 full=0 matched=0 unmatched=0 minCos=2.000000 "
                           "segChunk\u0394=0 segWeightMax|\u0394|=0.000000");
}

TEST(LiveChunkVerificationTests, VerdictsFollowKeysSimilaritiesAndWeights) {
    struct Case {
        const char* name;
        std::function<void(Result& assembled, Result& full)> change;
        bool matches;
        std::int64_t unmatched;
        std::int64_t segChunkDelta;
    };
    const std::vector<Case> cases{
        {"identical", [](Result&, Result&) {}, true, 0, 0},
        {"start 1 ms later", [](Result& a, Result&) { a.chunkEmbeddings[1].startTimeSeconds += 0.001; }, false, 1, 0},
        {"start within rounding", [](Result& a, Result&) { a.chunkEmbeddings[1].startTimeSeconds += 0.0004; }, true, 0,
         0},
        {"other embedding length gives no similarity",
         [](Result& a, Result&) {
             a.chunkEmbeddings[0].embedding256 = {1, 0};
         },
         true, 0, 0},
        {"opposite embedding",
         [](Result& a, Result&) {
             a.chunkEmbeddings[0].embedding256 = {-1, 0, 0};
         },
         false, 0, 0},
        {"extra chunk in the full segmentation",
         [](Result&, Result& f) {
             f.segmentation.numChunks += 1;
             f.segmentation.chunkOffsets.push_back(9.6);
             f.segmentation.speakerWeights.push_back({{0.5F, 0.5F}});
         },
         false, 0, 1},
        {"weight difference 0.0001", [](Result& a, Result&) { a.segmentation.speakerWeights[2][0][1] += 0.0001F; },
         false, 0, 0},
        {"weight difference 0.00009", [](Result& a, Result&) { a.segmentation.speakerWeights[2][0][1] += 0.00009F; },
         true, 0, 0},
        {"offsets missing on both sides fall back to 1.6 s steps",
         [](Result& a, Result& f) {
             a.segmentation.chunkOffsets.clear();
             f.segmentation.chunkOffsets.clear();
         },
         true, 0, 0},
    };
    for (const auto& c : cases) {
        auto assembled = chunkResult(4);
        auto full = chunkResult(4);
        c.change(assembled, full);
        const auto comparison = LiveChunkVerification::compare(assembled, full);
        EXPECT_EQ(comparison.matches(), c.matches) << c.name << ": " << comparison.message();
        EXPECT_EQ(comparison.unmatched, c.unmatched) << c.name;
        EXPECT_EQ(comparison.segChunkDelta, c.segChunkDelta) << c.name;
    }
}

TEST(LiveChunkVerificationTests, LogsAMatchAtInfoAndADivergenceAtError) {
    testing::PostStopLog log;
    auto diverging = chunkResult(2);
    diverging.chunkEmbeddings.pop_back();
    LiveChunkVerification::logLiveChunkVerify(chunkResult(2), chunkResult(2), "W/Mic");
    LiveChunkVerification::logLiveChunkVerify(diverging, chunkResult(2), "W/Mic");
    ASSERT_EQ(log.count("live cache MATCHES full extract"), 1U);
    EXPECT_EQ(log.matching("MATCHES")[0].level, LogLevel::info);
    EXPECT_EQ(log.matching("\u2705 [W/Mic] LIVE-CHUNK VERIFY: assembled=2 full=2").size(), 1U);
    ASSERT_EQ(log.count("DIVERGENCE (live-scheduler bug?)"), 1U);
    EXPECT_EQ(log.matching("DIVERGENCE")[0].level, LogLevel::error);
}

TEST(LiveChunkEmbeddingSchedulerTests, CommittedSliceKeepsTheFirstChunksMovedOntoTheChannel) {
    auto pre = chunkResult(3);
    pre.segmentation.chunkOffsets.pop_back();  // the third chunk falls back to 2 × 1.6 s
    pre.segmentation.logProbs = {{{0.1F}}};
    const auto slice = LiveChunkEmbeddingScheduler::buildCommittedSlice(pre, 5, 100.0);
    ASSERT_EQ(slice.chunkEmbeddings.size(), 3U);
    EXPECT_DOUBLE_EQ(slice.chunkEmbeddings[2].startTimeSeconds, 103.2);
    EXPECT_EQ(slice.segmentChunkOffsets, (std::vector<double>{100.0, 101.6, 103.2}));
    EXPECT_EQ(slice.segmentSpeakerWeights.size(), 3U);
    EXPECT_TRUE(slice.segmentLogProbs.empty());
    EXPECT_EQ(LiveChunkEmbeddingScheduler::buildCommittedSlice(pre, 1, 0).chunkEmbeddings.size(), 1U);
}

class CacheAwareChunkExtractionTests : public ::testing::Test {
protected:
    CacheAwareChunkExtraction::PreClusteringResult extract(const std::shared_ptr<ChunkEmbeddingCache>& cache,
                                                           std::int64_t samples, bool padEOF = true) {
        std::shared_ptr<const ChannelAudioSource> source;
        if (samples > 0) source = std::make_shared<const InMemoryChannelAudio>(std::vector<float>(samples, 0.1F));
        return CacheAwareChunkExtraction::runChunkExtractCacheAware(MeetingAudioSource::system, "System", cache, source,
                                                                    "/nowhere.wav", padEOF, "W", std::nullopt, services,
                                                                    {});
    }

    testing::ScopedEnv verify{"QUILLMERE_LIVE_CHUNK_VERIFY", std::nullopt};
    testing::PostStopLog log;
    testing::FakeServices fakes;
    PostStopServices services = fakes.make();
    std::shared_ptr<testing::FakeChunkCache> cache = std::make_shared<testing::FakeChunkCache>();
};

TEST_F(CacheAwareChunkExtractionTests, WithoutACacheTheWholeChannelIsExtractedWithoutAMissLine) {
    extract(nullptr, 32000);
    EXPECT_EQ(fakes.fromSource, 1);
    EXPECT_EQ(log.count("MISS"), 0U);
    EXPECT_EQ(log.count("System chunk extract (padded):"), 1U);
    extract(nullptr, 32000, false);
    EXPECT_EQ(fakes.fromFile, 1);
    EXPECT_EQ(log.count("System chunk extract:"), 1U);
}

TEST_F(CacheAwareChunkExtractionTests, MissReasonsComeInTheirOrder) {
    extract(cache, 32000);
    EXPECT_EQ(log.count("System live chunk cache MISS \u2014 nothing committed (short meeting / scheduler never "
                        "fired); running full extract"),
              1U);
    cache->statsByChannel[MeetingAudioSource::system].stopReason = "memory";
    extract(cache, 32000);
    EXPECT_EQ(log.count("channel stopped before first commit (memory)"), 1U);
    cache->isDisabled = true;
    extract(cache, 32000);
    EXPECT_EQ(log.count("cache disabled under memory pressure"), 1U);
    EXPECT_EQ(fakes.fromSource, 3);
    EXPECT_EQ(fakes.fromSamples, 0);
}

TEST_F(CacheAwareChunkExtractionTests, OnlyTheTailAfterTheCommittedWindowsIsExtracted) {
    cache->statsByChannel[MeetingAudioSource::system] = {2, 4, 4, 6.4, std::string("budget")};
    const auto result = extract(cache, 4 * 25600 + 51200);
    EXPECT_EQ(fakes.fromSamples, 1);
    EXPECT_EQ(fakes.sampleCounts, (std::vector<std::int64_t>{51200}));
    ASSERT_TRUE(cache->lastTail);
    EXPECT_DOUBLE_EQ(cache->lastTail->chunkEmbeddings.front().startTimeSeconds, 6.4);
    EXPECT_EQ(result.chunkEmbeddings.size(), 4U + 2U);
    EXPECT_EQ(log.count("[W] System chunk extract (LIVE-CACHED): 4 committed windows (6.4s) + 3.2s tail (incl. pad)"),
              1U);
    const auto notice = log.matching("live chunk cache stopped early");
    ASSERT_EQ(notice.size(), 1U);
    EXPECT_NE(notice[0].message.find("3.2s of 9.6s fell to EOF tail extraction (budget)"), std::string::npos);
    EXPECT_EQ(fakes.fromSource + fakes.fromFile, 0);
}

TEST_F(CacheAwareChunkExtractionTests, CommittedPastTheEndGivesAnEmptyTail) {
    cache->statsByChannel[MeetingAudioSource::system].committedWindowCount = 10;
    extract(cache, 25600);
    EXPECT_EQ(fakes.fromSamples, 0);
    EXPECT_EQ(cache->assembleCalls, 1);
    EXPECT_TRUE(cache->lastTail->chunkEmbeddings.empty());
    EXPECT_EQ(log.count("+ 0.0s tail (incl. pad)"), 1U);
}

TEST_F(CacheAwareChunkExtractionTests, NothingAssembledDiscardsTheTailAndExtractsEverything) {
    cache->statsByChannel[MeetingAudioSource::system].committedWindowCount = 1;
    cache->canAssemble = false;
    extract(cache, 3 * 25600);
    EXPECT_EQ(fakes.fromSamples, 1);
    EXPECT_EQ(fakes.fromSource, 1);
    EXPECT_EQ(log.count("1 committed windows unassemblable (no padded source)"), 1U);
}

TEST_F(CacheAwareChunkExtractionTests, VerificationReturnsTheFullExtraction) {
    testing::ScopedEnv on("QUILLMERE_LIVE_CHUNK_VERIFY", "1");
    cache->statsByChannel[MeetingAudioSource::system].committedWindowCount = 1;
    services.extractChunksFromSource = [](std::shared_ptr<const ChannelAudioSource>,
                                          const PostStopServices::DiarizerModels&,
                                          const std::stop_token&) { return testing::chunkResult(7); };
    const auto result = extract(cache, 3 * 25600);
    EXPECT_EQ(result.chunkEmbeddings.size(), 7U);
    EXPECT_EQ(log.count("[W/System] LIVE-CHUNK VERIFY"), 1U);
}

TEST_F(CacheAwareChunkExtractionTests, AFailedTailExtractionDoesNotFallBack) {
    cache->statsByChannel[MeetingAudioSource::system].committedWindowCount = 1;
    services.extractChunksFromSamples = [](std::vector<float>, const PostStopServices::DiarizerModels&,
                                           const std::stop_token&) -> PostStopServices::PreClusteringResult {
        throw std::runtime_error("tail failed");
    };
    EXPECT_THROW(extract(cache, 3 * 25600), std::runtime_error);
    EXPECT_EQ(fakes.fromSource, 0);
}

}  // namespace
}  // namespace quillmere
