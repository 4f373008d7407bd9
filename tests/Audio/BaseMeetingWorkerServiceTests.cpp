#include "Audio/AudioSignal.hpp"
#include "Audio/BaseMeetingWorkerSupport.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/PulseTestServer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace quillmere {
namespace {

using testing::PulseTestServer;
using testing::ScopedEnv;
using testing::TempDir;

class BaseMeetingWorkerServiceTest : public testing::XdgSandboxTest {
protected:
    ScopedEnv unhashed{"LOCALVQE_ALLOW_UNHASHED", "1"};
    ScopedEnv noOverride{"QUILLMERE_LOCALVQE_MODEL_PATH", std::nullopt};
    testing::CapturedLog log;
    TempDir sessions;
};

// The far side plays a tone into the default output; the microphone is a second sink's monitor
// with another tone playing into it.
TEST_F(BaseMeetingWorkerServiceTest, RecordsALiveTwoChannelMeetingIntoBothWavFiles) {
    PulseTestServer server({.sinks = {"quillmere_sink", "mic_feed"}, .sources = {"quillmere_source"}});
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(server.pactl({"set-default-source", "mic_feed.monitor"}), 0);
    const auto far = testing::sineWave(440.0, 0.5, 48000, 48000 * 30);
    const auto near = testing::sineWave(1000.0, 0.3, 48000, 48000 * 30);
    media::writeAudioFile(server.folder() / "far.wav", far.data(), far.size(), 48000, 1,
                          media::AudioFileFormat::wavFloat32);
    media::writeAudioFile(server.folder() / "near.wav", near.data(), near.size(), 48000, 1,
                          media::AudioFileFormat::wavFloat32);
    testing::installTinyEchoModel(AppPaths::dataDirectory());

    MainQueue main;
    auto worker = std::make_shared<BaseMeetingWorker>("LiveWorker", "app.quillmere.liveworker", false,
                                                      testing::testDependencies(main, sessions.path()));
    std::vector<std::pair<float, float>> levels;
    worker->setLevelCallback([&](float mic, float system) { levels.emplace_back(mic, system); });
    worker->startRecordingInfrastructure();
    EXPECT_EQ(worker->captureDeviceTimeline().baseDeviceUID, "mic_feed.monitor");

    const pid_t farPlayer = server.playAndWait(server.folder() / "far.wav", "quillmere_sink");
    const pid_t nearPlayer = server.playAndWait(server.folder() / "near.wav", "mic_feed");
    ASSERT_GT(farPlayer, 0);
    ASSERT_GT(nearPlayer, 0);
    // Three seconds of the meeting at the server's own pace; the limit only guards a hang.
    for (int i = 0; i < 600; ++i) {
        const auto flow = worker->captureFlowSnapshot();
        if (flow.systemConsumedSeconds >= 3.0 && flow.micConsumedSeconds >= 3.0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker->stopPathDrain("stop()", BaseMeetingWorker::stopDrainTimeout());
    worker->stopMicSourceAndFlushAecTail(15.0);
    worker->stopRecordingInfrastructure();
    ::kill(farPlayer, SIGTERM);
    ::kill(nearPlayer, SIGTERM);
    PulseTestServer::waitFor(farPlayer);
    PulseTestServer::waitFor(nearPlayer);
    main.drain();

    ASSERT_TRUE(worker->tempMicWavURL && worker->tempSystemWavURL);
    auto system = testing::readWav(*worker->tempSystemWavURL);
    const auto mic = testing::readWav(*worker->tempMicWavURL);
    EXPECT_GE(mic.size(), 3u * 16000);
    for (float s : mic) ASSERT_TRUE(std::isfinite(s));
    // The system channel holds the far side's tone, clear of its start.
    const auto first = std::find_if(system.begin(), system.end(), [](float s) { return std::fabs(s) > 1e-3f; });
    system.erase(system.begin(), first);
    ASSERT_GE(system.size(), 2u * 16000);
    const std::vector<float> middle(system.begin() + 8000, system.begin() + 24000);
    EXPECT_NEAR(testing::dominantFrequency(middle, 16000, 300, 600), 440.0, 2.0);
    EXPECT_NEAR(testing::rms(middle), 0.5 / std::sqrt(2.0), 0.03);
    // The overlay heard both sides.
    ASSERT_FALSE(levels.empty());
    EXPECT_NEAR(levels.back().first, 0.3 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(levels.back().second, 0.5 / std::sqrt(2.0), 0.05);
}

}  // namespace
}  // namespace quillmere
