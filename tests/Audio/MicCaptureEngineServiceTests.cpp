#include "Audio/MicCaptureEngine.hpp"

#include "Audio/AudioSignal.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/PulseTestServer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

namespace quillmere {
namespace {

using testing::PulseTestServer;

// What the owner of a microphone engine saw; every wait has a limit that only guards a hang.
struct Listener {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::size_t buffers = 0;
    std::vector<MicDeviceSwitchEvent> switches;
    std::vector<std::string> lost;

    void attach(MicCaptureEngine& engine) {
        engine.onDeviceSwitch = [this](const MicDeviceSwitchEvent& event) {
            std::lock_guard lock(mutex);
            switches.push_back(event);
            changed.notify_all();
        };
        engine.onCaptureLost = [this](const std::string& message) {
            std::lock_guard lock(mutex);
            lost.push_back(message);
            changed.notify_all();
        };
    }
    MicCaptureEngine::BufferCallback callback(bool skipLeadingSilence = false) {
        return [this, skipLeadingSilence](std::shared_ptr<sonwright::PcmBuffer> buffer, double) {
            std::lock_guard lock(mutex);
            ++buffers;
            for (std::size_t i = 0; i < buffer->frameLength(); ++i) {
                const float s = buffer->sample(0, i);
                if (skipLeadingSilence && samples.empty() && std::fabs(s) < 1e-3f) continue;
                samples.push_back(s);
            }
            changed.notify_all();
        };
    }
    template <class Predicate>
    bool waitUntil(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), predicate);
    }
};

TEST(MicCaptureEngineService, HearsAToneOnAPinnedDeviceAsMono16k) {
    PulseTestServer server;
    ASSERT_TRUE(server.ready());
    const auto tone = testing::sineWave(1000.0, 0.5, 48000, 48000 * 2);
    const auto file = server.folder() / "tone.wav";
    media::writeAudioFile(file, tone.data(), tone.size(), 48000, 1, media::AudioFileFormat::wavFloat32);

    MicCaptureEngine engine("Live", false);
    Listener listener;
    listener.attach(engine);
    engine.start(std::string("quillmere_sink.monitor"), listener.callback(true));
    EXPECT_EQ(engine.resolvedInputDeviceUID(), "quillmere_sink.monitor");
    const pid_t player = server.play(file, "quillmere_sink");
    ASSERT_TRUE(listener.waitUntil([&] { return listener.samples.size() >= 16000; }));
    engine.stop();
    ::kill(player, SIGTERM);
    PulseTestServer::waitFor(player);

    std::lock_guard lock(listener.mutex);
    const std::vector<float> middle(listener.samples.begin() + 4000, listener.samples.begin() + 12000);
    EXPECT_NEAR(testing::dominantFrequency(middle, 16000, 500, 2000), 1000.0, 2.0);
    EXPECT_NEAR(testing::rms(middle), 0.5 / std::sqrt(2.0), 0.02);
}

TEST(MicCaptureEngineService, SwitchingTheDefaultInputRecoversAndStampsTheSwitch) {
    PulseTestServer server({.sinks = {"quillmere_sink"}, .sources = {"first_mic", "second_mic"}});
    ASSERT_TRUE(server.ready());
    testing::CapturedLog log;
    MicCaptureEngine engine("Live", false);
    Listener listener;
    listener.attach(engine);
    engine.start(std::nullopt, listener.callback());
    EXPECT_EQ(engine.resolvedInputDeviceUID(), "first_mic");
    ASSERT_TRUE(listener.waitUntil([&] { return listener.samples.size() >= 3200; }));

    ASSERT_EQ(server.pactl({"set-default-source", "second_mic"}), 0);
    ASSERT_TRUE(listener.waitUntil([&] { return !listener.switches.empty(); }));
    engine.stop();

    std::lock_guard lock(listener.mutex);
    ASSERT_EQ(listener.switches.size(), 1u);
    const auto& event = listener.switches[0];
    EXPECT_EQ(event.deviceUID, "second_mic");
    EXPECT_GE(event.micTimelineSeconds, 0.2);
    EXPECT_GE(event.wallGapSeconds, 0.0);
    EXPECT_TRUE(log.anyContains("[Live] [MicCaptureEngine] RECOVERED from configuration change — engine restarted "
                                "(attempt 1"));
    EXPECT_TRUE(listener.lost.empty());
}

TEST(MicCaptureEngineService, AServerThatGoesAwayMidCaptureLosesTheMicrophone) {
    PulseTestServer server;
    ASSERT_TRUE(server.ready());
    testing::CapturedLog log;
    MicCaptureEngine engine("Live", false);
    Listener listener;
    listener.attach(engine);
    engine.start(std::nullopt, listener.callback());
    ASSERT_TRUE(listener.waitUntil([&] { return listener.buffers > 2; }));

    server.kill();
    ASSERT_TRUE(listener.waitUntil([&] { return !listener.lost.empty(); }));
    engine.stop();
    EXPECT_EQ(listener.lost[0],
              "The microphone stopped delivering audio after an input-device change and could not be restarted.");
    EXPECT_EQ(log.matching("no usable input format yet — retrying").size(), 3u);
    EXPECT_EQ(log.matching("[Live] [MicCaptureEngine] mic capture LOST").size(), 1u);
}

}  // namespace
}  // namespace quillmere
