// A replayed meeting from capture to its diarized result: the meeting worker records both
// channels, then hands its recordings and state to the real post-stop pipeline, whose services
// are fakes.
#include "Audio/BaseMeetingWorkerSupport.hpp"
#include "Audio/PostStop/PostStopDiarizationPort.hpp"
#include "PostStopTestSupport.hpp"
#include "Utilities/AppPaths.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::joined;
using testing::silence;
using testing::tone;

class MeetingWorkerPostStopTest : public testing::XdgSandboxTest {
protected:
    MeetingWorkerPostStopTest() {
        // Each channel's diarization gives one speaker over its words, with an embedding of its own.
        services.runFromUpstream = [this](const ChannelDiarizationRequest& request, const std::stop_token&) {
            std::lock_guard lock(mutex);
            const bool mic = request.audioSource == MeetingAudioSource::microphone;
            const auto samples = request.decodedSamples->samples();
            (mic ? micSamples : systemSamples).assign(samples.begin(), samples.end());
            ChannelDiarization d;
            const auto label = request.speakerPrefix + "_1";
            std::string text;
            for (const auto& word : request.words) text += (text.empty() ? "" : " ") + word.word;
            d.segments.emplace_back(Uuid::random(), label, text, request.words.front().start, request.words.back().end,
                                    false, std::nullopt, 1.0F, request.audioSource);
            d.embeddings[label] = mic ? std::vector<float>{1, 0} : std::vector<float>{0, 1};
            return d;
        };
        services.makeFreshOfflineDiarizerModelPair = [this](const std::stop_token&) {
            ++freshPairs;
            return OfflineDiarizerModelPair{};
        };
    }

    testing::ScopedEnv unhashed{"LOCALVQE_ALLOW_UNHASHED", "1"};
    testing::ScopedEnv noOverride{"QUILLMERE_LOCALVQE_MODEL_PATH", std::nullopt};
    testing::ScopedEnv preserve{"QUILLMERE_PRESERVE_SESSION", std::nullopt};
    testing::ScopedEnv pad{"QUILLMERE_DISABLE_WAV_PAD", std::nullopt};
    testing::ScopedWordAssembly wordAssembly;
    MainQueue main;
    testing::TempDir sessions;
    testing::FakeServices fakes;
    PostStopServices services = fakes.make();
    std::mutex mutex;
    std::vector<float> micSamples;
    std::vector<float> systemSamples;
    std::atomic<int> freshPairs{0};
};

TEST_F(MeetingWorkerPostStopTest, AReplayedMeetingIsRecordedAndDiarizedIntoOneResult) {
    testing::installTinyEchoModel(AppPaths::dataDirectory());
    auto dependencies = testing::testDependencies(main, sessions.path());
    dependencies.dualDiarization = std::make_shared<PostStopDiarizationPort>(services);
    auto worker = std::make_shared<BaseMeetingWorker>("ReplayWorker", "app.quillmere.replayworker", true, dependencies);
    worker->startRecordingInfrastructure();

    // The near side talks first, the far side answers after a pause.
    const auto near = joined({tone(1.5, 0.3, 700), silence(2.5)});
    const auto far = joined({silence(2.0), tone(1.5, 0.3, 300), silence(0.5)});
    for (std::size_t at = 0; at < far.size(); at += 320) {
        worker->feedExternalSystemSamples(std::vector<float>(far.begin() + at, far.begin() + at + 320));
        worker->feedExternalMicSamples(std::vector<float>(near.begin() + at, near.begin() + at + 320));
    }
    worker->stopPathDrain("stop()", 30.0);
    worker->stopMicSourceAndFlushAecTail(5.0);
    worker->stopRecordingInfrastructure();
    main.drain();

    ASSERT_TRUE(worker->tempMicWavURL && worker->tempSystemWavURL);
    const auto micWav = *worker->tempMicWavURL;
    const auto systemWav = *worker->tempSystemWavURL;
    EXPECT_EQ(testing::readWav(systemWav).size(), far.size());
    EXPECT_NEAR(static_cast<double>(testing::readWav(micWav).size()), static_cast<double>(near.size()), 0.05 * 16000);
    ASSERT_TRUE(worker->prewarmDiarizerModels.has_value());

    const auto result = worker->processWithDualDiarizationAndSimilarities(
        micWav, systemWav, std::vector<TokenTiming>{{"\u2581hello", 1, 0.3, 0.8, 0.9F}},
        std::vector<TokenTiming>{{"\u2581hi", 2, 2.4, 2.9, 0.9F}}, false, false, nullptr, nullptr, std::nullopt,
        std::nullopt, false);

    // The prewarmed pair served the call and went with it.
    EXPECT_FALSE(worker->prewarmDiarizerModels.has_value());
    EXPECT_EQ(freshPairs, 0);
    // Both channels' recordings reached their diarization, and what each produced is in the result.
    {
        std::lock_guard lock(mutex);
        // (a short recording reaches its diarization padded out by reflection)
        ASSERT_GE(systemSamples.size(), far.size());
        EXPECT_TRUE(std::equal(far.begin(), far.end(), systemSamples.begin()));
        EXPECT_GE(micSamples.size(), near.size() - 800);
    }
    ASSERT_EQ(result.segments.size(), 2U);
    std::map<MeetingAudioSource, const MeetingSpeakerSegment*> byChannel;
    for (const auto& s : result.segments) byChannel[s.audioSource] = &s;
    ASSERT_EQ(byChannel.count(MeetingAudioSource::microphone), 1U);
    ASSERT_EQ(byChannel.count(MeetingAudioSource::system), 1U);
    EXPECT_EQ(byChannel[MeetingAudioSource::microphone]->speakerId(), "Mic_1");
    EXPECT_EQ(byChannel[MeetingAudioSource::system]->speakerId(), "Remote_1");
    EXPECT_NE(byChannel[MeetingAudioSource::system]->text.find("hi"), std::string::npos);
    EXPECT_EQ(result.micSpeakers, std::set<std::string>{"Mic_1"});
    EXPECT_EQ(result.systemSpeakers, std::set<std::string>{"Remote_1"});
    EXPECT_EQ(result.speakerEmbeddings.at("Mic_1"), (std::vector<float>{1, 0}));
    EXPECT_EQ(result.speakerEmbeddings.at("Remote_1"), (std::vector<float>{0, 1}));
    // The recordings stay: the worker's owner keeps them.
    EXPECT_TRUE(std::filesystem::exists(micWav) && std::filesystem::exists(systemWav));
}

}  // namespace
}  // namespace quillmere
