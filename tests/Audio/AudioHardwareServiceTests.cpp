#include "Audio/AudioProcessInspector.hpp"
#include "Audio/SystemAudioCapture.hpp"

#include "Audio/AudioSignal.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "support/PulseTestServer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace quillmere {
namespace {

using testing::PulseTestServer;

// Polls the server until `predicate` holds: streams appear in its lists only once their client
// got going. The limit only guards a hang.
template <class Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 600; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(AudioProcessInspectorService, ListsAPlayerAndNotThisProcessRecordingAMonitor) {
    PulseTestServer server;
    ASSERT_TRUE(server.ready());
    auto hardware = audio::AudioHardware::system();
    SystemAudioCapture tap(SystemAudioCapture::Configuration{16000, 1});
    tap.start(nullptr);
    EXPECT_FALSE(AudioProcessInspector::anyOtherProcessPlayingOutput(*hardware));
    for (const auto& state : AudioProcessInspector::snapshot(*hardware)) EXPECT_FALSE(state.usesMicrophone);

    const auto tone = testing::sineWave(440.0, 0.3, 48000, 48000 * 20);
    const auto file = server.folder() / "long.wav";
    media::writeAudioFile(file, tone.data(), tone.size(), 48000, 1, media::AudioFileFormat::wavPcm16);
    const pid_t player = server.play(file, "quillmere_sink");
    ASSERT_TRUE(eventually([&] { return AudioProcessInspector::anyOtherProcessPlayingOutput(*hardware); }));
    const auto states = AudioProcessInspector::snapshot(*hardware);
    const auto paplay =
        std::find_if(states.begin(), states.end(), [&](const AudioProcessState& s) { return s.pid == player; });
    ASSERT_NE(paplay, states.end());
    EXPECT_EQ(paplay->bundleID, "paplay");
    EXPECT_TRUE(paplay->playsSystemAudio);
    EXPECT_FALSE(paplay->usesMicrophone);

    ::kill(player, SIGTERM);
    PulseTestServer::waitFor(player);
    EXPECT_TRUE(eventually([&] { return !AudioProcessInspector::anyOtherProcessPlayingOutput(*hardware); }));
    tap.stop();
}

}  // namespace
}  // namespace quillmere
