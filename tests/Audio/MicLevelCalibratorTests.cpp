#include "Audio/MicLevelCalibrator.hpp"

#include "Audio/FakeAudioHardware.hpp"
#include "Audio/FakeAudioQueue.hpp"
#include "Audio/FakeSpeech.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/CapturedLog.hpp"
#include "Utilities/PreferenceKeys.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

using testing::FakeAudioHardware;
using Kind = MicLevelCalibrator::MeasureResult::Kind;
using AdjustKind = MicLevelCalibrator::AdjustResult::Kind;
using RestoreKind = MicLevelCalibrator::RestoreOutcome::Kind;

constexpr audio::ObjectId mic = 7;

class MicLevelCalibratorTest : public ::testing::Test {
protected:
    MicLevelCalibratorTest() : defaults(temp.path() / "defaults.json") {
        auto device = FakeAudioHardware::Device::input("usb-mic", "USB Mic");
        device.transport = audio::transportUSB;
        device.volumes = {{0, 0.2f}};
        hardware->addDevice(mic, device);
        hardware->defaultInput = mic;
    }
    // The recording's polling runs on a manual clock: each pause moves it on.
    MicLevelCalibrator::Dependencies deps() {
        return MicLevelCalibrator::Dependencies{
            hardware, queues, models, &defaults, clock, [clock = clock](double seconds) { clock->advance(seconds); }};
    }
    // The queue delivers `samples` in 100 ms buffers as soon as it starts.
    void record(std::vector<float> samples) {
        queues->record->onStart = [this, samples = std::move(samples)] {
            for (std::size_t start = 0; start < samples.size(); start += 1600) {
                const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                              samples.begin() +
                                                  static_cast<std::ptrdiff_t>(std::min(samples.size(), start + 1600)));
                queues->deliver(part);
            }
        };
    }
    // Chunks of 4,096 samples, each at its own constant level in dBFS.
    static std::vector<float> chunksAt(const std::vector<float>& levelsDb) {
        std::vector<float> samples;
        for (const float db : levelsDb)
            samples.insert(samples.end(), 4096, static_cast<float>(std::pow(10.0, db / 20.0)));
        return samples;
    }

    testing::TempDir temp;
    PreferenceStore defaults;
    std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
    std::shared_ptr<testing::FakeAudioQueueFactory> queues = std::make_shared<testing::FakeAudioQueueFactory>();
    std::shared_ptr<testing::FakeModelsManager> models = std::make_shared<testing::FakeModelsManager>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    testing::CapturedLog log;
};

TEST(MicLevelCalibratorSuggestion, RaisesQuietSpeechTowardsMinusTwentyAndNeverLowers) {
    EXPECT_NEAR(*MicLevelCalibrator::suggestedVolume(-30, 0.2f), 0.632f, 0.001f);
    EXPECT_EQ(MicLevelCalibrator::suggestedVolume(-26, 0.5f), 0.95f);
    EXPECT_FALSE(MicLevelCalibrator::suggestedVolume(-25.1f, 0.94f));
    EXPECT_FALSE(MicLevelCalibrator::suggestedVolume(-25, 0.2f));
    EXPECT_FALSE(MicLevelCalibrator::suggestedVolume(-40, 0.0f));
    EXPECT_FALSE(MicLevelCalibrator::suggestedVolume(-40, std::nullopt));
    EXPECT_FALSE(MicLevelCalibrator::suggestedVolume(-INFINITY, 0.5f));
}

TEST_F(MicLevelCalibratorTest, MeasuresThePeakOfTheSpeechChunks) {
    record(chunksAt({-60, -31, -30, -45, -20}));
    models->vad->probabilities = {0.1f, 0.3f, 0.9f, 0.8f, 0.29f};
    const auto result = MicLevelCalibrator::measure(std::nullopt, deps());
    ASSERT_EQ(result.kind, Kind::measured);
    const auto& m = *result.measurement;
    EXPECT_EQ(m.deviceID, mic);
    EXPECT_EQ(m.deviceName, "USB Mic");
    EXPECT_EQ(m.transport, MicLevelCalibrator::TransportType::usb);
    EXPECT_NEAR(m.peakSpeechDb, -30, 0.01);  // the -20 dB chunk is not speech
    EXPECT_EQ(m.speechChunkCount, 3);
    EXPECT_EQ(m.totalChunkCount, 5);
    EXPECT_EQ(m.currentVolume, 0.2f);
    EXPECT_NEAR(*m.suggestedVolume, 0.632f, 0.001f);
    EXPECT_TRUE(log.anyContains("🎚️ [MicLevelCalibrator] device='USB Mic' transport=usb peakSpeech=-30.0dB "
                                "speechChunks=3/5 vol=0.20 suggest=0.63"));
    ASSERT_EQ(queues->record->allocations.size(), 3u);
    EXPECT_EQ(queues->record->allocations[0], 6400u);
    EXPECT_EQ(queues->record->deviceUID, "usb-mic");
}

TEST_F(MicLevelCalibratorTest, ReportsWhyNothingWasMeasured) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"muted on element 2",
         [&] {
             hardware->deviceTable[mic].mutes = {{0, 0}, {2, 1}};
         },
         Kind::inputMuted},
        {"no complete chunk", [&] { record(std::vector<float>(4095, 0.5f)); }, Kind::noSignal},
        {"quieter than -90 dB",
         [&] {
             record(chunksAt({-90.5f, -95}));
         },
         Kind::noSignal},
        {"one speech chunk",
         [&] {
             record(chunksAt({-89.9f, -30}));
             models->vad->probabilities = {0.1f, 0.9f};
         },
         Kind::noSpeechDetected},
        {"detector failed",
         [&] {
             record(chunksAt({-30, -30}));
             models->vad->fails = true;
         },
         Kind::noSpeechDetected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(MicLevelCalibrator::measure(mic, deps()).kind, c.kind);
        hardware->deviceTable[mic].mutes.clear();
        models->vad->fails = false;
        models->vad->probabilities.clear();
    }
    EXPECT_TRUE(log.anyContains("no-speech: speechChunks=1/2 rawPeak=-30.0dB"));
    EXPECT_TRUE(log.anyContains("VAD failed; treating capture as no-speech: vad model missing"));

    hardware->defaultInput.reset();
    EXPECT_EQ(MicLevelCalibrator::measure(std::nullopt, deps()).kind, Kind::noInputDevice);
    queues->record->newInputStatus = -66;
    const auto failed = MicLevelCalibrator::measure(mic, deps());
    EXPECT_EQ(failed.kind, Kind::captureFailed);
    EXPECT_EQ(failed.status, -66);
    queues->record->newInputStatus = 0;
    queues->record->returnsNoQueue = true;
    EXPECT_EQ(MicLevelCalibrator::measure(mic, deps()).status, 0);
}

TEST_F(MicLevelCalibratorTest, TheRecordingStopsAfterTrailingQuietOrAtItsLimit) {
    // The queue delivers one 100 ms buffer for every 100 ms the recording pauses.
    std::vector<float> audio;
    std::size_t next = 0;
    double owed = 0;
    auto paced = deps();
    paced.pause = [&](double seconds) {
        clock->advance(seconds);
        for (owed += seconds; owed >= 0.1 - 1e-9 && next < audio.size(); owed -= 0.1, next += 1600) {
            queues->deliver(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(next),
                                               audio.begin() + static_cast<std::ptrdiff_t>(next + 1600)));
        }
    };
    models->vad->probabilities = {0.9f, 0.9f};

    audio.assign(16000 * 2, 0.3f);                 // two seconds of steady speech
    audio.insert(audio.end(), 16000 * 5, 0.003f);  // then quiet, 40 dB lower
    MicLevelCalibrator::measure(mic, paced);
    EXPECT_EQ(next, 16000u * 2 + 1600u * 12);  // stopped once 1.2 s of quiet came in

    audio.assign(16000 * 8, 0.3f);
    next = 0;
    owed = 0;
    MicLevelCalibrator::measure(mic, paced);
    EXPECT_EQ(next, 96000u);  // continuous speech runs to six seconds
}

TEST(MicLevelCalibratorHolder, KeepsTheFirstHalfSecondOutOfThePeakAndCountsTrailingQuiet) {
    MicLevelCalibrator::CaptureHolder holder(10000);
    const std::vector<float> loud(1600, 0.5f), quiet(1600, 0.001f);
    for (int i = 0; i < 5; ++i) holder.append(loud.data(), loud.size());
    EXPECT_EQ(holder.peakBufferDb(), -INFINITY);  // fewer than six buffers
    holder.append(quiet.data(), quiet.size());
    EXPECT_NEAR(holder.peakBufferDb(), -60, 0.01);  // the loud first five never count
    EXPECT_NEAR(holder.trailingSilenceSeconds(-50, 16000), 0.1, 1e-9);
    holder.append(quiet.data(), quiet.size());  // passes the limit by part of one buffer
    holder.append(quiet.data(), quiet.size());  // over the limit: dropped
    EXPECT_EQ(holder.sampleCount(), 11200u);
    EXPECT_EQ(holder.snapshot().size(), 10000u);
    holder.append(quiet.data(), 0);
}

TEST_F(MicLevelCalibratorTest, SettingAVolumeStoresWhatTheDeviceTook) {
    EXPECT_EQ(MicLevelCalibrator::setVolume(1.4f, mic, deps()),
              (MicLevelCalibrator::AdjustResult{AdjustKind::applied, 1.0f, 0}));
    EXPECT_EQ(hardware->volumeOf(mic), 1.0f);
    auto stored = defaults.object(PreferencesKey::Keys::calibratedInputScalars);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["usb-mic"].get<double>(), 1.0);

    hardware->deviceTable[mic].volumes[0] = 0.5f;
    hardware->deviceTable[mic].fixedGain = true;
    EXPECT_EQ(MicLevelCalibrator::setVolume(0.8f, mic, deps()),
              (MicLevelCalibrator::AdjustResult{AdjustKind::ignored, 0.5f, 0}));
    EXPECT_EQ((*defaults.object(PreferencesKey::Keys::calibratedInputScalars))["usb-mic"].get<double>(), 1.0);

    hardware->deviceTable[mic].fixedGain = false;
    hardware->deviceTable[mic].setStatus = 1852797029;
    EXPECT_EQ(MicLevelCalibrator::setVolume(0.8f, mic, deps()).kind, AdjustKind::failed);
    EXPECT_TRUE(log.anyContains("🎚️ [MicLevelCalibrator] AudioObjectSetPropertyData failed status=1852797029"));

    hardware->deviceTable[mic].settable = {{0, false}};
    EXPECT_EQ(MicLevelCalibrator::setVolume(0.8f, mic, deps()).kind, AdjustKind::notSettable);
}

TEST_F(MicLevelCalibratorTest, RestoreOnlyRaisesTowardsTheStoredCalibration) {
    const auto restoreWith = [&](PreferenceStore::Value stored, float current) {
        defaults.set(PreferencesKey::Keys::calibratedInputScalars, std::move(stored));
        hardware->deviceTable[mic].volumes[0] = current;
        return MicLevelCalibrator::restoreCalibratedLevelIfNeeded(mic, deps());
    };
    using Outcome = MicLevelCalibrator::RestoreOutcome;
    EXPECT_EQ(restoreWith({{"usb-mic", 0.5}}, 0.49f), (Outcome{RestoreKind::alreadyCalibrated, 0.49f, 0.5f}));
    EXPECT_EQ(restoreWith({{"usb-mic", 0.4}}, 0.6f), (Outcome{RestoreKind::keptHigher, 0.6f, 0.4f}));
    EXPECT_EQ(restoreWith({{"usb-mic", 0.8}}, 0.3f), (Outcome{RestoreKind::restored, 0.3f, 0.8f}));
    EXPECT_EQ(hardware->volumeOf(mic), 0.8f);
    EXPECT_TRUE(log.anyContains("restored mic level 0.30 → 0.80 (was lower than calibrated 0.80)"));
    EXPECT_EQ(restoreWith({{"usb-mic", "loud"}, {"other", 0.9}}, 0.3f).kind, RestoreKind::noCalibration);
    EXPECT_EQ(restoreWith(PreferenceStore::Value::object(), 0.3f).kind, RestoreKind::noCalibration);

    hardware->deviceTable[mic].fixedGain = true;
    EXPECT_EQ(restoreWith({{"usb-mic", 0.8}}, 0.3f), (Outcome{RestoreKind::fixedGain, 0.3f, 0.8f}));
    hardware->deviceTable[mic].fixedGain = false;
    hardware->deviceTable[mic].setStatus = 1;
    EXPECT_EQ(restoreWith({{"usb-mic", 0.8}}, 0.3f).kind, RestoreKind::unavailable);
    hardware->deviceTable[mic].uid.reset();
    EXPECT_EQ(restoreWith({{"usb-mic", 0.8}}, 0.3f).kind, RestoreKind::unavailable);
}

}  // namespace
}  // namespace quillmere
