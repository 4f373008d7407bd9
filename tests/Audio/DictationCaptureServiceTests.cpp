#include "Audio/AudioQueueWorker.hpp"
#include "Audio/MicCaptureEngine.hpp"

#include "Audio/AudioSignal.hpp"
#include "Audio/FakeSpeech.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "support/PulseTestServer.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quillmere {
namespace {

using testing::PulseTestServer;

TEST(DictationCaptureService, RecordsHundredMillisecondBuffersFromThePreferredDevice) {
    PulseTestServer server;
    ASSERT_TRUE(server.ready());
    const auto tone = testing::sineWave(700.0, 0.5, 48000, 48000 * 8);
    const auto file = server.folder() / "tone.wav";
    media::writeAudioFile(file, tone.data(), tone.size(), 48000, 1, media::AudioFileFormat::wavFloat32);

    auto models = std::make_shared<testing::FakeModelsManager>();
    models->worker->result = StreamingAsrResult{"heard", {}, 1.0, true};
    MainQueue mainQueue;
    AudioQueueWorker::Dependencies deps;
    deps.models = models;
    deps.mainQueue = &mainQueue;
    AudioQueueWorker worker("app.quillmere.audioqueue", AudioQueueAsrConfig{}, deps);
    auto hardware = audio::AudioHardware::system();
    const auto monitor = MicCaptureEngine::findInputDevice("quillmere_sink.monitor", *hardware);
    ASSERT_TRUE(monitor);
    worker.setPreferredInputDevice(*monitor);
    const pid_t player = server.playAndWait(file, "quillmere_sink");
    ASSERT_GT(player, 0);
    worker.start(std::make_shared<const AsrModels>(), nullptr);
    // Twenty buffers of the tone (the server's pace; the limit only guards a hang).
    std::vector<float> heard;
    ASSERT_TRUE(models->worker->waitFed(20));
    const auto result = worker.stopAndFinish();
    ::kill(player, SIGTERM);
    PulseTestServer::waitFor(player);

    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "heard");
    std::lock_guard lock(models->worker->mutex);
    for (const auto& array : models->worker->fed) {
        EXPECT_EQ(array.size(), 1600u);
        for (float s : array) {
            if (!heard.empty() || std::fabs(s) > 1e-3f) heard.push_back(s);
        }
    }
    ASSERT_GE(heard.size(), 8000u);
    const std::vector<float> part(heard.begin() + 1000, heard.begin() + 7000);
    EXPECT_NEAR(testing::dominantFrequency(part, 16000, 300, 1500), 700.0, 2.0);
}

}  // namespace
}  // namespace quillmere
