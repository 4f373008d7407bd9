#include "Audio/PostStop/DualDiarizationPipeline.hpp"
#include "Audio/PostStop/FileImportError.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "PostStopTestSupport.hpp"
#include "Utilities/TimeLimits.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillmere {
namespace {

using testing::tone;

MeetingSpeakerSegment segment(const std::string& speaker, double start, double end, MeetingAudioSource source) {
    return MeetingSpeakerSegment(Uuid::random(), speaker, "words", start, end, false, std::nullopt, 1.0F, source);
}

class DualDiarizationPipelineTests : public ::testing::Test {
protected:
    DualDiarizationPipelineTests() {
        services.runFromUpstream = [this](const ChannelDiarizationRequest& request, const std::stop_token&) {
            ++diarizations;
            if (request.audioSource == MeetingAudioSource::microphone && micFails)
                throw std::runtime_error("clustering fell over");
            ChannelDiarization d;
            const auto label = request.speakerPrefix + "_1";
            d.segments.push_back(
                segment(label, request.words.front().start, request.words.back().end, request.audioSource));
            d.embeddings[label] = {1, 0};
            return d;
        };
    }

    DualDiarizationInput input(const std::vector<float>& mic, const std::vector<float>& system) {
        DualDiarizationInput in;
        in.workerName = "W";
        in.micWavURL = testing::writeWav(dir / "mic.wav", mic);
        in.systemWavURL = testing::writeWav(dir / "system.wav", system);
        in.precomputedMicTokens = std::vector<TokenTiming>{{"\u2581hello", 1, 0.2, 0.6, 0.9F}};
        in.precomputedSystemTokens = std::vector<TokenTiming>{{"\u2581hi", 2, 0.3, 0.7, 0.9F}};
        in.precomputedMicVadProbabilities = std::vector<float>(8, 0.9F);
        in.precomputedSystemVadProbabilities = std::vector<float>(8, 0.9F);
        return in;
    }

    testing::ScopedWordAssembly words;
    testing::ScopedEnv preserve{"QUILLMERE_PRESERVE_SESSION", std::nullopt};
    testing::ScopedEnv pad{"QUILLMERE_DISABLE_WAV_PAD", std::nullopt};
    testing::TempDir dir;
    testing::PostStopLog log;
    testing::FakeServices fakes;
    PostStopServices services = fakes.make();
    std::atomic<int> diarizations{0};
    bool micFails = false;
};

TEST_F(DualDiarizationPipelineTests, BothChannelsAreDiarizedAndWoven) {
    for (const bool parallel : {false, true}) {
        diarizations = 0;
        const auto result = DualDiarizationPipeline::run(input(tone(2.0), tone(2.0)), services, parallel);
        EXPECT_EQ(diarizations, 2);
        ASSERT_EQ(result.segments.size(), 2U) << parallel;
        EXPECT_EQ(result.micSpeakers, std::set<std::string>{"Mic_1"});
        EXPECT_EQ(result.systemSpeakers, std::set<std::string>{"Remote_1"});
        EXPECT_EQ(result.speakerEmbeddings.size(), 2U);
        EXPECT_TRUE(result.segments[0].rmsEnergy.has_value());
    }
    EXPECT_EQ(fakes.transcriptions, 0);  // the streaming tokens served
    EXPECT_EQ(log.count("processWithDualDiarizationAndSimilarities() BEGIN (\U0001F9E0 "), 2U);
    EXPECT_EQ(log.count("processWithDualDiarizationAndSimilarities() DONE: 2 segments in "), 2U);
    EXPECT_EQ(log.count("  - Mic ASR: 6 chars, 1 tokens"), 2U);
    EXPECT_EQ(log.count("channel pipelines done \u2014 footprint"), 2U);
    EXPECT_TRUE(std::filesystem::exists(dir / "mic.wav"));
}

TEST_F(DualDiarizationPipelineTests, SilentChannelsGiveAnEmptyResult) {
    auto in = input(std::vector<float>(32000), std::vector<float>(32000));
    in.precomputedMicTokens.reset();
    in.precomputedSystemTokens.reset();
    const auto result = DualDiarizationPipeline::run(std::move(in), services, false);
    EXPECT_TRUE(result.segments.empty() && result.micSpeakers.empty() && result.systemSpeakers.empty() &&
                result.speakerEmbeddings.empty());
    EXPECT_EQ(log.count("DONE: 0 segments in "), 1U);
}

TEST_F(DualDiarizationPipelineTests, AFailedChannelKeepsTheOtherOne) {
    micFails = true;
    const auto result = DualDiarizationPipeline::run(input(tone(2.0), tone(2.0)), services, false);
    ASSERT_EQ(result.segments.size(), 1U);
    EXPECT_EQ(result.segments[0].audioSource, MeetingAudioSource::system);
    EXPECT_TRUE(result.micSpeakers.empty());
    EXPECT_EQ(result.speakerEmbeddings.count("Mic_1"), 0U);
    EXPECT_EQ(log.count("[W Mic] pipeline failed (runtime_error): clustering fell over"), 1U);
}

TEST_F(DualDiarizationPipelineTests, SourceFilesAreRemovedOnEveryWayOutButAModelFailure) {
    auto in = input(tone(1.0), tone(1.0));
    in.deletesSourceWAVs = true;
    std::filesystem::remove(in.micWavURL);  // already gone: the other still goes, the stage's error comes out
    EXPECT_ANY_THROW(DualDiarizationPipeline::run(in, services, false));
    EXPECT_FALSE(std::filesystem::exists(in.systemWavURL));

    in = input(tone(1.0), tone(1.0));
    in.deletesSourceWAVs = true;
    DualDiarizationPipeline::run(in, services, false);
    EXPECT_FALSE(std::filesystem::exists(in.micWavURL) || std::filesystem::exists(in.systemWavURL));

    in = input(tone(1.0), tone(1.0));
    in.deletesSourceWAVs = true;
    services.makeFreshOfflineDiarizerModelPair = [](const std::stop_token&) -> PostStopServices::ModelPair {
        throw std::runtime_error("no diarizer");
    };
    EXPECT_THROW(DualDiarizationPipeline::run(in, services, false), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(in.micWavURL) && std::filesystem::exists(in.systemWavURL));
}

TEST_F(DualDiarizationPipelineTests, APreservedSessionKeepsItsFilesAndSaysSo) {
    testing::ScopedEnv keep("QUILLMERE_PRESERVE_SESSION", "");
    auto in = input(tone(1.0), tone(1.0));
    in.deletesSourceWAVs = true;
    DualDiarizationPipeline::run(in, services, false);
    EXPECT_TRUE(std::filesystem::exists(in.micWavURL) && std::filesystem::exists(in.systemWavURL));
    in.deletesSourceWAVs = false;
    DualDiarizationPipeline::run(in, services, false);
    EXPECT_EQ(log.count("[W] \U0001F512 Preserving processed WAVs (QUILLMERE_PRESERVE_SESSION=1): " +
                        in.micWavURL.string() + ", " + in.systemWavURL.string()),
              2U);
}

TEST_F(DualDiarizationPipelineTests, AFailingPrewarmFallsBackToAFreshPair) {
    int fresh = 0;
    services.makeFreshOfflineDiarizerModelPair = [&](const std::stop_token&) {
        ++fresh;
        return PostStopServices::ModelPair{};
    };
    auto in = input(tone(1.0), tone(1.0));
    in.prewarmDiarizerModels = Task<PostStopServices::ModelPair>::run(
        []() -> PostStopServices::ModelPair { throw std::runtime_error("prewarm failed"); });
    EXPECT_EQ(DualDiarizationPipeline::run(std::move(in), services, false).segments.size(), 2U);
    EXPECT_EQ(fresh, 1);
    in = input(tone(1.0), tone(1.0));
    in.prewarmDiarizerModels = Task<PostStopServices::ModelPair>::run([] { return PostStopServices::ModelPair{}; });
    DualDiarizationPipeline::run(std::move(in), services, false);
    EXPECT_EQ(fresh, 1);
}

TEST_F(DualDiarizationPipelineTests, TheTimeLimitCancelsAndWaitsForEverythingItStarted) {
    std::atomic<bool> extractionRunning{false};
    std::atomic<bool> extractionEnded{false};
    services.extractChunksFromSource = [&](std::shared_ptr<const ChannelAudioSource>,
                                           const PostStopServices::DiarizerModels&,
                                           const std::stop_token& stop) -> PostStopServices::PreClusteringResult {
        extractionRunning = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        extractionEnded = true;
        throw CancellationError();
    };
    auto in = input(tone(1.0), tone(1.0));
    in.timeLimitSeconds = 0.3;
    in.deletesSourceWAVs = true;
    EXPECT_THROW(DualDiarizationPipeline::run(in, services, false), AsyncTimeoutError);
    EXPECT_TRUE(extractionRunning);
    EXPECT_TRUE(extractionEnded);
    EXPECT_FALSE(std::filesystem::exists(in.micWavURL));
}

TEST_F(DualDiarizationPipelineTests, TheCallersCancellationEndsTheOperationTheSameWay) {
    std::atomic<bool> extractionRunning{false};
    std::atomic<bool> extractionEnded{false};
    services.extractChunksFromSource = [&](std::shared_ptr<const ChannelAudioSource>,
                                           const PostStopServices::DiarizerModels&,
                                           const std::stop_token& stop) -> PostStopServices::PreClusteringResult {
        extractionRunning = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        extractionEnded = true;
        throw CancellationError();
    };
    std::stop_source caller;
    auto call = Task<DualDiarizationResult>::run(
        [&] { return DualDiarizationPipeline::run(input(tone(1.0), tone(1.0)), services, true, caller.get_token()); });
    // Cancel once the extraction runs: a cancellation before it starts never starts it, which a
    // slow (sanitizer) build would otherwise hit.
    while (!extractionRunning && !call.isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    caller.request_stop();
    EXPECT_THROW(call.get(), CancellationError);
    EXPECT_TRUE(extractionEnded);
}

TEST(DualDiarizationSwitchTests, OnlyExactlyOneRunsThePipelinesSideBySide) {
    EXPECT_TRUE(DualDiarizationPipeline::parallelChannelPipelinesEnabledFor("1"));
    for (const char* value : {"true", "", "0", "11"})
        EXPECT_FALSE(DualDiarizationPipeline::parallelChannelPipelinesEnabledFor(value)) << value;
    EXPECT_FALSE(DualDiarizationPipeline::parallelChannelPipelinesEnabledFor(nullptr));
}

}  // namespace
}  // namespace quillmere
