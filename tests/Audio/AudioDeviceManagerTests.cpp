#include "Audio/AudioDeviceManager.hpp"

#include "Audio/FakeAudioHardware.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::FakeAudioHardware;
using Device = FakeAudioHardware::Device;

TEST(AudioDeviceManager, ListsCaptureDevicesSortedByNameIgnoringCase) {
    FakeAudioHardware hardware;
    EXPECT_TRUE(AudioDeviceManager::fetchInputDevices(hardware).empty());

    hardware.addDevice(10, Device::input("usb", "usb mic"));
    hardware.addDevice(11, Device::input("builtin", "Built-in Microphone"));
    Device aggregate = Device::input("agg", "Aggregate");
    aggregate.deviceClass = audio::aggregateDeviceClass;
    hardware.addDevice(12, aggregate);
    Device unnamed = Device::input("nameless", "");
    unnamed.name.reset();
    unnamed.localizedName = "Localized Name";
    unnamed.deviceClass.reset();  // an unreadable class keeps the device
    hardware.addDevice(13, unnamed);
    hardware.addDevice(16, Device::output("speakers", "Speakers"));
    Device orphan = Device::input("orphan", "Orphan");
    hardware.addDevice(17, orphan);
    hardware.deviceOrder.erase(std::find(hardware.deviceOrder.begin(), hardware.deviceOrder.end(), 17));

    const auto devices = AudioDeviceManager::fetchInputDevices(hardware);
    std::vector<std::string> names;
    for (const auto& d : devices) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Built-in Microphone", "Localized Name", "usb mic"}));
    EXPECT_EQ(devices[0], (AudioInputDevice{"builtin", 11, "Built-in Microphone"}));
}

TEST(AudioDeviceManager, TheDefaultInputNeedsAUidAndFallsBackToAGenericName) {
    FakeAudioHardware hardware;
    EXPECT_FALSE(AudioDeviceManager::defaultInputDevice(hardware));
    Device nameless = Device::input("mic", "");
    nameless.name.reset();
    hardware.addDevice(3, nameless);
    hardware.defaultInput = 3;
    EXPECT_EQ(AudioDeviceManager::defaultInputDevice(hardware), (AudioInputDevice{"mic", 3, "Microphone"}));
    hardware.deviceTable[3].uid.reset();
    EXPECT_FALSE(AudioDeviceManager::defaultInputDevice(hardware));
}

TEST(AudioDeviceManager, APreferredUidResolvesOrFallsBackToTheDefault) {
    testing::CapturedLog log;
    FakeAudioHardware hardware;
    hardware.addDevice(4, Device::input("builtin", "Built-in"));
    hardware.addDevice(5, Device::output("speakers", "Speakers"));
    hardware.defaultInput = 4;

    EXPECT_EQ(AudioDeviceManager::resolveActiveInputDeviceID(std::nullopt, hardware), 4u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"DEBUG|audio|🎙️ Input device resolved: system default → id 4"});
    EXPECT_EQ(AudioDeviceManager::resolveActiveInputDeviceID("speakers", hardware), 5u);  // any device counts
    EXPECT_TRUE(log.anyContains("🎙️ Input device resolved: preferred UID speakers → id 5"));
    EXPECT_EQ(AudioDeviceManager::resolveActiveInputDeviceID("unplugged", hardware), 4u);
    EXPECT_TRUE(
        log.anyContains("🎙️ Preferred input UID unplugged not present (2 devices) — falling back to system "
                        "default"));
    hardware.defaultInput.reset();
    EXPECT_EQ(AudioDeviceManager::resolveActiveInputDeviceID(std::nullopt, hardware), std::nullopt);
    EXPECT_TRUE(log.anyContains("🎙️ Input device resolved: system default → id none"));
}

}  // namespace
}  // namespace quillmere
