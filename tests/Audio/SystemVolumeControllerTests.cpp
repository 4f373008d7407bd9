#include "Audio/SystemVolumeController.hpp"

#include "Audio/FakeAudioHardware.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/CapturedLog.hpp"
#include "Utilities/PreferenceKeys.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quillmere {
namespace {

namespace Keys = PreferencesKey::Keys;
using testing::FakeAudioHardware;

constexpr audio::ObjectId speakers = 9;

class SystemVolumeControllerTest : public ::testing::Test {
protected:
    SystemVolumeControllerTest() : defaults(temp.path() / "defaults.json") {
        defaults.registerDefaults({{Keys::limitSystemVolumeWhileRecording, true}, {Keys::maxSystemVolumePercent, 10}});
        auto device = FakeAudioHardware::Device::output("speakers", "Speakers");
        device.volumes = {{0, 0.8f}};
        hardware->addDevice(speakers, device);
        hardware->defaultOutput = speakers;
    }
    void setVolume(float v) { hardware->deviceTable[speakers].volumes[0] = v; }
    float volume() const { return hardware->volumeOf(speakers); }
    bool markerStored() const {
        return defaults.hasStoredValue(Keys::systemVolumeControllerOriginalVolumePercent) ||
               defaults.hasStoredValue(Keys::systemVolumeControllerOwnerPID);
    }
    void leaveMarker(PreferenceStore::Value volume, PreferenceStore::Value owner) {
        defaults.set(Keys::systemVolumeControllerOriginalVolumePercent, std::move(volume));
        defaults.set(Keys::systemVolumeControllerOwnerPID, std::move(owner));
    }

    testing::TempDir temp;
    PreferenceStore defaults;
    std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
    testing::CapturedLog log;
};

TEST_F(SystemVolumeControllerTest, CapsTheVolumeAndPutsItBack) {
    SystemVolumeController controller(hardware, &defaults);
    controller.applyVolumeLimitIfNeeded();
    EXPECT_FLOAT_EQ(volume(), 0.10f);
    EXPECT_TRUE(controller.didAdjustSystemVolume());
    EXPECT_EQ(defaults.integerForKey(Keys::systemVolumeControllerOriginalVolumePercent), 80);
    EXPECT_EQ(defaults.integerForKey(Keys::systemVolumeControllerOwnerPID), ::getpid());
    EXPECT_TRUE(log.anyContains("DEBUG|system|Limited system volume from 80% to 10% for recording"));

    controller.restoreVolumeIfNeeded();
    EXPECT_FLOAT_EQ(volume(), 0.80f);
    EXPECT_FALSE(markerStored());
    EXPECT_TRUE(log.anyContains("Restored system volume to 80% after recording"));
    setVolume(0.3f);
    controller.restoreVolumeIfNeeded();  // a second restore does nothing
    EXPECT_FLOAT_EQ(volume(), 0.3f);
}

TEST_F(SystemVolumeControllerTest, CeilingsAreClampedAndQuietVolumesLeftAlone) {
    struct Case {
        float volume;
        int ceiling;
        float after;
        bool adjusted;
    };
    for (const Case c : {Case{0.05f, 10, 0.05f, false}, Case{0.8f, 150, 0.8f, false}, Case{0.8f, -5, 0.0f, true}}) {
        setVolume(c.volume);
        defaults.setInteger(Keys::maxSystemVolumePercent, c.ceiling);
        SystemVolumeController controller(hardware, &defaults);
        controller.applyVolumeLimitIfNeeded();
        EXPECT_FLOAT_EQ(volume(), c.after);
        EXPECT_EQ(controller.didAdjustSystemVolume(), c.adjusted);
        EXPECT_EQ(markerStored(), c.adjusted);
        controller.restoreVolumeIfNeeded();
        EXPECT_FLOAT_EQ(volume(), c.volume);
    }
}

TEST_F(SystemVolumeControllerTest, WithTheLimitOffNothingIsReadOrWritten) {
    defaults.setBool(Keys::limitSystemVolumeWhileRecording, false);
    hardware->deviceTable[speakers].volumes.clear();  // a read would log its failure
    SystemVolumeController controller(hardware, &defaults);
    controller.applyVolumeLimitIfNeeded();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(controller.originalSystemVolume());
}

TEST_F(SystemVolumeControllerTest, AFailedWriteChangesNeitherTheFlagNorTheKeys) {
    hardware->deviceTable[speakers].setStatus = 560227702;
    SystemVolumeController controller(hardware, &defaults);
    controller.applyVolumeLimitIfNeeded();
    EXPECT_FALSE(controller.didAdjustSystemVolume());
    EXPECT_FALSE(markerStored());
    EXPECT_TRUE(log.anyContains("ERROR|system|Failed to set system volume via PulseAudio: 560227702"));
}

TEST_F(SystemVolumeControllerTest, AControllerThatGoesAwayPutsTheVolumeBack) {
    {
        SystemVolumeController controller(hardware, &defaults);
        controller.applyVolumeLimitIfNeeded();
        EXPECT_FLOAT_EQ(volume(), 0.10f);
    }
    EXPECT_FLOAT_EQ(volume(), 0.80f);
    EXPECT_FALSE(markerStored());
}

TEST_F(SystemVolumeControllerTest, TheNextLaunchRestoresWhatACrashLeftLowered) {
    SystemVolumeController controller(hardware, &defaults);

    setVolume(0.10f);
    leaveMarker(80, 999999999);  // no such process
    controller.restoreAfterCrashIfNeeded();
    EXPECT_FLOAT_EQ(volume(), 0.80f);
    EXPECT_FALSE(markerStored());
    EXPECT_TRUE(log.anyContains("Restored system volume to 80% after prior-session crash (was 10%)"));

    setVolume(0.90f);
    leaveMarker(80, ::getpid());
    controller.restoreAfterCrashIfNeeded();
    EXPECT_FLOAT_EQ(volume(), 0.90f);
    EXPECT_FALSE(markerStored());
    EXPECT_TRUE(log.anyContains("Skipped post-crash volume restore — user already adjusted volume"));

    setVolume(0.10f);
    leaveMarker(120, ::getpid());
    controller.restoreAfterCrashIfNeeded();
    EXPECT_FLOAT_EQ(volume(), 0.10f);
    EXPECT_FALSE(markerStored());

    leaveMarker(80, static_cast<std::int64_t>(::getppid()));  // a running instance owns it
    controller.restoreAfterCrashIfNeeded();
    EXPECT_FLOAT_EQ(volume(), 0.10f);
    EXPECT_TRUE(markerStored());
    EXPECT_TRUE(log.anyContains("marker owned by live PID " + std::to_string(::getppid())));

    leaveMarker(80, std::int64_t{1} << 40);  // beyond a process identifier: no live owner
    hardware->deviceTable[speakers].setStatus = 1;
    controller.restoreAfterCrashIfNeeded();
    EXPECT_TRUE(markerStored());
    EXPECT_TRUE(log.anyContains("ERROR|system|Post-crash volume restore failed — marker kept for retry"));
}

}  // namespace
}  // namespace quillmere
