#include "Audio/AudioDeviceManager.hpp"
#include "Audio/AudioProcessInspector.hpp"
#include "Audio/MicCaptureEngine.hpp"
#include "Audio/MicLevelCalibrator.hpp"
#include "Audio/SystemAudioCapture.hpp"
#include "Audio/SystemVolumeController.hpp"

#include "Audio/AudioSignal.hpp"
#include "Audio/FakeSpeech.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/PreferenceKeys.hpp"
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
    const pid_t player = server.playAndWait(file, "quillmere_sink");
    ASSERT_GT(player, 0);
    EXPECT_TRUE(AudioProcessInspector::anyOtherProcessPlayingOutput(*hardware));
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

TEST(AudioDeviceManagerService, ListsTheServersInputsAndResolvesPreferences) {
    PulseTestServer server({.sinks = {"speakers"}, .sources = {"zeta_mic", "alpha_mic"}});
    ASSERT_TRUE(server.ready());
    const auto devices = AudioDeviceManager::fetchInputDevices();
    ASSERT_EQ(devices.size(), 2u);  // the output's monitor is no microphone
    EXPECT_EQ(devices[0].id, "alpha_mic");
    EXPECT_EQ(devices[0].name, "alpha_mic");
    EXPECT_EQ(devices[1].id, "zeta_mic");

    const auto defaultInput = AudioDeviceManager::defaultInputDevice();
    ASSERT_TRUE(defaultInput);
    EXPECT_EQ(defaultInput->id, "zeta_mic");
    EXPECT_EQ(AudioDeviceManager::resolveActiveInputDeviceID(std::string("alpha_mic")), devices[0].deviceID);
    EXPECT_EQ(AudioDeviceManager::resolveActiveInputDeviceID(std::string("unplugged")), defaultInput->deviceID);
}

TEST(MicLevelCalibratorService, MeasuresAToneAndSetsAndRestoresTheInputVolume) {
    PulseTestServer server;
    ASSERT_TRUE(server.ready());
    PreferenceStore defaults(server.folder() / "defaults.json");
    auto models = std::make_shared<testing::FakeModelsManager>();
    models->vad->probabilities.assign(30, 0.9f);
    MicLevelCalibrator::Dependencies deps;
    deps.models = models;
    deps.defaults = &defaults;
    auto hardware = audio::AudioHardware::system();
    const auto monitor = MicCaptureEngine::findInputDevice("quillmere_sink.monitor", *hardware);
    ASSERT_TRUE(monitor);

    // Four seconds of a tone at 0.5 (-9 dB RMS), then quiet: the recording ends on the quiet.
    auto tone = testing::sineWave(500.0, 0.5, 48000, 48000 * 4);
    tone.resize(48000 * 8, 0.0f);
    const auto file = server.folder() / "speech.wav";
    media::writeAudioFile(file, tone.data(), tone.size(), 48000, 1, media::AudioFileFormat::wavFloat32);
    const pid_t player = server.playAndWait(file, "quillmere_sink");
    ASSERT_GT(player, 0);
    const auto result = MicLevelCalibrator::measure(*monitor, deps);
    ::kill(player, SIGTERM);
    PulseTestServer::waitFor(player);
    ASSERT_EQ(result.kind, MicLevelCalibrator::MeasureResult::Kind::measured);
    EXPECT_NEAR(result.measurement->peakSpeechDb, -9.0, 0.5);
    EXPECT_EQ(result.measurement->currentVolume, 1.0f);
    EXPECT_FALSE(result.measurement->suggestedVolume);

    const auto mic = MicCaptureEngine::findInputDevice("quillmere_source", *hardware);
    ASSERT_TRUE(mic);
    const auto applied = MicLevelCalibrator::setVolume(0.8f, *mic, deps);
    ASSERT_EQ(applied.kind, MicLevelCalibrator::AdjustResult::Kind::applied);
    EXPECT_NEAR(applied.readBack, 0.8f, 0.001f);
    EXPECT_NEAR((*defaults.object(PreferencesKey::Keys::calibratedInputScalars))["quillmere_source"].get<double>(), 0.8,
                0.001);
    ASSERT_EQ(server.pactl({"set-source-volume", "quillmere_source", "30%"}), 0);
    const auto restored = MicLevelCalibrator::restoreCalibratedLevelIfNeeded(*mic, deps);
    EXPECT_EQ(restored.kind, MicLevelCalibrator::RestoreOutcome::Kind::restored);
    EXPECT_NEAR(restored.current, 0.3f, 0.001f);
    EXPECT_NEAR(*MicLevelCalibrator::readInputVolumeScalar(*mic, std::nullopt, *hardware), 0.8f, 0.001f);
}

TEST(SystemVolumeControllerService, CapsTheDefaultOutputAndPutsItBackOnEveryExit) {
    PulseTestServer server;
    ASSERT_TRUE(server.ready());
    PreferenceStore defaults(server.folder() / "defaults.json");
    defaults.registerDefaults({{PreferencesKey::Keys::limitSystemVolumeWhileRecording, true},
                               {PreferencesKey::Keys::maxSystemVolumePercent, 10}});
    ASSERT_EQ(server.pactl({"set-sink-volume", "quillmere_sink", "80%"}), 0);
    auto hardware = audio::AudioHardware::system();
    audio::ObjectId sink = 0;
    ASSERT_EQ(hardware->defaultOutputDevice(sink), 0);
    const auto volume = [&] {
        float scalar = 0;
        hardware->volumeScalar(sink, audio::PropertyScope::output, 0, scalar);
        return scalar;
    };
    {
        SystemVolumeController controller(hardware, &defaults);
        controller.applyVolumeLimitIfNeeded();
        EXPECT_NEAR(volume(), 0.10f, 0.001f);
    }
    EXPECT_NEAR(volume(), 0.80f, 0.001f);

    // A crash between the two leaves the marker; the next launch puts the volume back.
    SystemVolumeController crashed(hardware, &defaults);
    crashed.applyVolumeLimitIfNeeded();
    defaults.set(PreferencesKey::Keys::systemVolumeControllerOwnerPID, 999999999);
    SystemVolumeController(hardware, &defaults).restoreAfterCrashIfNeeded();
    EXPECT_NEAR(volume(), 0.80f, 0.001f);
}

}  // namespace
}  // namespace quillmere
