#include "Audio/SystemAudioCapture.hpp"

#include "Audio/AudioSignal.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/PulseTestServer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace quillmere {
namespace {

using testing::PulseTestServer;

// What the system channel heard, channel 0 only, once audio started.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    double sampleRate = 0;
    int channels = 0;

    void take(const sonwright::PcmBuffer& buffer) {
        std::lock_guard lock(mutex);
        sampleRate = buffer.format().sampleRate;
        channels = buffer.channelCount();
        for (std::size_t i = 0; i < buffer.frameLength(); ++i) {
            const float s = buffer.sample(0, i);
            if (samples.empty() && std::fabs(s) < 1e-3f) continue;
            samples.push_back(s);
        }
        changed.notify_all();
    }
};

TEST(SystemAudioCaptureService, HearsAToneThatPlaysOnTheDefaultOutput) {
    PulseTestServer server;
    ASSERT_TRUE(server.ready());
    const auto tone = testing::sineWave(440.0, 0.5, 48000, 48000 * 2);
    const auto file = server.folder() / "tone.wav";
    media::writeAudioFile(file, tone.data(), tone.size(), 48000, 1, media::AudioFileFormat::wavFloat32);

    SystemAudioCapture capture(SystemAudioCapture::Configuration{16000, 1});
    Heard heard;
    capture.start([&](std::shared_ptr<sonwright::PcmBuffer> buffer, double) { heard.take(*buffer); });
    const pid_t player = server.play(file, "quillmere_sink");
    ASSERT_GT(player, 0);
    {
        // A second of the tone (the server's own pace; the limit only guards a hang).
        std::unique_lock lock(heard.mutex);
        ASSERT_TRUE(heard.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return heard.sampleRate > 0 && heard.samples.size() >= static_cast<std::size_t>(heard.sampleRate);
        }));
    }
    capture.stop();
    ::kill(player, SIGTERM);
    PulseTestServer::waitFor(player);

    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.sampleRate, 44100.0);  // the null sink's own format
    EXPECT_EQ(heard.channels, 2);
    // The middle half second, clear of the tone's start.
    const std::vector<float> middle(heard.samples.begin() + static_cast<std::ptrdiff_t>(heard.sampleRate / 4),
                                    heard.samples.begin() + static_cast<std::ptrdiff_t>(heard.sampleRate * 3 / 4));
    EXPECT_NEAR(testing::dominantFrequency(middle, heard.sampleRate, 300, 600), 440.0, 2.0);
    EXPECT_NEAR(testing::rms(middle), 0.5 / std::sqrt(2.0), 0.02);
}

TEST(SystemAudioCaptureService, TheTapFollowsTheDefaultOutputWhenItChanges) {
    PulseTestServer server({.sinks = {"speakers", "headphones"}, .sources = {"mic"}});
    ASSERT_TRUE(server.ready());
    testing::CapturedLog log;
    const auto tone = testing::sineWave(660.0, 0.5, 48000, 48000 * 2);
    const auto file = server.folder() / "tone.wav";
    media::writeAudioFile(file, tone.data(), tone.size(), 48000, 1, media::AudioFileFormat::wavFloat32);

    SystemAudioCapture capture(SystemAudioCapture::Configuration{16000, 1});
    Heard heard;
    capture.start([&](std::shared_ptr<sonwright::PcmBuffer> buffer, double) { heard.take(*buffer); });
    ASSERT_EQ(server.pactl({"set-default-sink", "headphones"}), 0);
    // Once the switch reached the watchdog, what plays on the new output is heard.
    for (int i = 0; i < 600 && !log.anyContains("default output device changed → headphones"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(log.anyContains("default output device changed → headphones"));
    const pid_t player = server.play(file, "headphones");
    {
        std::unique_lock lock(heard.mutex);
        ASSERT_TRUE(heard.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return heard.sampleRate > 0 && heard.samples.size() >= static_cast<std::size_t>(heard.sampleRate / 2);
        }));
    }
    capture.stop();
    ::kill(player, SIGTERM);
    PulseTestServer::waitFor(player);
    std::lock_guard lock(heard.mutex);
    const std::vector<float> part(heard.samples.begin() + 2000, heard.samples.begin() + 12000);
    EXPECT_NEAR(testing::dominantFrequency(part, heard.sampleRate, 300, 1500), 660.0, 2.0);
}

TEST(SystemAudioCaptureService, NoServerMeansTheTapCannotBeCreated) {
    testing::TempDir dir;
    testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nobody").string());
    SystemAudioCapture capture(SystemAudioCapture::Configuration{16000, 1});
    try {
        capture.start(nullptr);
        FAIL() << "start succeeded without a server";
    } catch (const SystemAudioError& error) {
        EXPECT_EQ(error.kind(), SystemAudioError::Kind::failedToCreateTap);
    }
    EXPECT_FALSE(capture.isCapturing());
}

}  // namespace
}  // namespace quillmere
