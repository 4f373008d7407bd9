#include "Core/Cancellation.hpp"
#include "Core/Task.hpp"
#include "Transcription/ProvisioningFixture.hpp"
#include "Utilities/ANEOccupancy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::ProvisioningFixture;
using Result = sonwright::OfflineDiarizerManager::PreClusteringResult;

// The engine's extraction over whatever source it is given: it fails as the test says and
// answers with two chunk embeddings.
class ExtractionTest : public ProvisioningFixture {
protected:
    ExtractionTest() {
        auto& deps = dependencies_;
        const auto attempt = [this](const sonwright::OfflineDiarizerConfig& config,
                                    const sonwright::OfflineDiarizerModels& models, std::int64_t samples) {
            const int n = ++attempts;
            EXPECT_DOUBLE_EQ(config.segmentation.stepRatio,
                             ModelsManager::meetingDiarizationConfig().segmentation.stepRatio);
            occupancyDuring = ANEOccupancy::describe();
            seenModels = models.pldaPsi;
            seenSamples = samples;
            if (n <= failures) {
                if (cancelled) throw CancellationError();
                throw std::runtime_error("no chunk embeddings (attempt " + std::to_string(n) + ")");
            }
            Result result;
            result.chunkEmbeddings.resize(2);
            result.audioLoadingSeconds = 0.25;
            result.segmentationSeconds = 1.5;
            result.embeddingSeconds = 2.0;
            return result;
        };
        deps.extraction.fromFile = [attempt](const auto& config, const auto& models, const fs::path&, std::stop_token) {
            return attempt(config, models, -1);
        };
        deps.extraction.fromSource = [attempt](const auto& config, const auto& models,
                                               const sonwright::AudioSampleSource& source, double, std::stop_token) {
            return attempt(config, models, source.sampleCount());
        };
        deps.extraction.reabsorbOrphans = [](const sonwright::OfflineDiarizerModels&,
                                             std::vector<MeetingSpeakerSegment> segments, const ChannelAudioSource&,
                                             std::stop_token) {
            return OrphanReabsorption::Result{std::move(segments), {}};
        };
        rebuild();
    }
    static sonwright::OfflineDiarizerModels given() {
        sonwright::OfflineDiarizerModels models;
        models.pldaPsi = {42};
        return models;
    }

    std::atomic<int> attempts{0};
    int failures = 0;
    bool cancelled = false;
    std::string occupancyDuring;
    std::vector<double> seenModels;
    std::int64_t seenSamples = 0;
};

TEST_F(ExtractionTest, GivenModelsAreUsedWithoutTheSharedSet) {
    const auto result = manager().runOfflineDiarizationExtractChunks(std::vector<float>(480000, 0.0f), given());
    EXPECT_EQ(result.chunkEmbeddings.size(), 2u);
    EXPECT_EQ(diarizerLoads.load(), 0);
    EXPECT_EQ(seenModels, std::vector<double>{42});
    EXPECT_EQ(seenSamples, 480000);
    EXPECT_EQ(occupancyDuring, "chunkExtract:1");
    EXPECT_EQ(ANEOccupancy::describe(), "none");
    EXPECT_TRUE(log.anyContains("DEBUG|audio|\u23F1\uFE0F  [extractChunks/samples] chunks=2 inputSec=30.0 "
                                "segmentation=1500ms embedding=2000ms ane=none"));
}

TEST_F(ExtractionTest, EachFormLogsItsOwnLineAndUsesTheSharedSetWithoutModels) {
    (void)manager().runOfflineDiarizationExtractChunks(fs::path("/tmp/meeting.wav"), std::nullopt);
    (void)manager().runOfflineDiarizationExtractChunks(
        std::make_shared<InMemoryChannelAudio>(std::vector<float>(24000, 0.0f)), std::nullopt);
    EXPECT_EQ(diarizerLoads.load(), 1);
    EXPECT_EQ(seenSamples, 24000);
    EXPECT_TRUE(log.anyContains("[extractChunks/url] chunks=2 load=250ms segmentation=1500ms embedding=2000ms"));
    EXPECT_TRUE(log.anyContains("[extractChunks/source] chunks=2 inputSec=1.5 segmentation=1500ms embedding=2000ms"));
}

TEST_F(ExtractionTest, AFailedAttemptIsRetriedOnceAfterAPause) {
    failures = 1;
    auto call = Task<Result>::run(
        [this] { return manager().runOfflineDiarizationExtractChunks(std::vector<float>(16000, 0.0f), given()); });
    clock->awaitRegistrations(1);  // the pause
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(ANEOccupancy::describe(), "none");
    clock->advance(0.15);
    EXPECT_EQ(call.get().chunkEmbeddings.size(), 2u);
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_EQ(log.matching("WARNING|audio|\u26A0\uFE0F  [extractChunks/samples] failed (runtime_error: no chunk "
                           "embeddings (attempt 1)) \u2014 retrying once")
                  .size(),
              1u);
}

TEST_F(ExtractionTest, TwoFailuresReachTheCallerAsTheSecondError) {
    failures = 2;
    auto call =
        Task<Result>::run([this] { return manager().runOfflineDiarizationExtractChunks(fs::path("/x.wav"), given()); });
    clock->awaitRegistrations(1);
    clock->advance(0.15);
    try {
        call.get();
        FAIL() << "the extraction should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no chunk embeddings (attempt 2)");
    }
    EXPECT_EQ(ANEOccupancy::describe(), "none");
}

TEST_F(ExtractionTest, ACancelledExtractionIsNotRetried) {
    failures = 1;
    cancelled = true;
    EXPECT_THROW(manager().runOfflineDiarizationExtractChunks(std::vector<float>(16000, 0.0f), given()),
                 CancellationError);
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_FALSE(log.anyContains("retrying once"));
}

TEST_F(ExtractionTest, OrphanReabsorptionReturnsThePassesSegments) {
    std::vector<MeetingSpeakerSegment> segments{MeetingSpeakerSegment(Uuid::random(), "Speaker 1", "hello", 0.0, 1.0)};
    const auto result = manager().runOrphanReabsorption(segments, std::vector<float>(16000, 0.0f));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].id(), segments[0].id());
    EXPECT_EQ(diarizerLoads.load(), 1);
    EXPECT_TRUE(log.anyContains("DEBUG|audio|\u23F1\uFE0F  [OrphanReabsorption] 0 merges in "));
}

}  // namespace
}  // namespace quillmere
