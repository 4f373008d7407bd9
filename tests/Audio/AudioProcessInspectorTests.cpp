#include "Audio/AudioProcessInspector.hpp"

#include "Audio/FakeAudioHardware.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quillmere {
namespace {

using testing::FakeAudioHardware;
using Process = FakeAudioHardware::Process;

Process process(std::int32_t pid, std::optional<std::string> bundle, bool input, bool output) {
    return Process{input ? 1u : 0u, output ? 1u : 0u, pid, std::move(bundle)};
}

class AudioProcessInspectorTest : public ::testing::Test {
protected:
    void add(audio::ObjectId id, Process p) {
        hardware.processOrder.push_back(id);
        hardware.processTable[id] = std::move(p);
    }
    FakeAudioHardware hardware;
};

TEST_F(AudioProcessInspectorTest, HelpersCountAsTheirApplicationAndEntriesAreSorted) {
    add(1, process(300, "org.zoom.Helper.Audio", true, false));
    add(2, process(301, "org.zoom.HELPER", false, true));
    add(3, process(400, "com.apple.Music", false, true));
    add(4, process(500, "org.idle", false, false));
    hardware.parents = {{300, 200}, {301, 200}, {200, 1}};
    hardware.runningApplications = {{200, "org.zoom"}};

    const auto states = AudioProcessInspector::snapshot(hardware);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], (AudioProcessState{"com.apple.Music", 400, false, true}));
    EXPECT_EQ(states[1], (AudioProcessState{"org.zoom", 300, true, true}));
}

TEST_F(AudioProcessInspectorTest, AHelperKeepsItsOwnIdentityWhenNoParentOwnsIt) {
    hardware.parents = {{10, 11}, {11, 12}, {12, 13}, {13, 14}, {20, 1}};
    hardware.runningApplications = {{11, "a.helper.one"}, {12, "b.Helper"}, {13, "c.helper"}, {14, "too.far"}};
    EXPECT_EQ(AudioProcessIdentity::resolveOwningBundleID(10, "x.helper", hardware), "x.helper");  // three steps
    EXPECT_EQ(AudioProcessIdentity::resolveOwningBundleID(20, "y.Helper", hardware), "y.Helper");  // reaches launcher
    EXPECT_EQ(AudioProcessIdentity::resolveOwningBundleID(99, "z.helper", hardware), "z.helper");  // no kernel data
    EXPECT_EQ(AudioProcessIdentity::resolveOwningBundleID(10, "plain.app", hardware), "plain.app");
    EXPECT_EQ(AudioProcessIdentity::resolveOwningBundleID(10, std::nullopt, hardware), std::nullopt);
    hardware.runningApplications[12] = "owner.app";
    EXPECT_EQ(AudioProcessIdentity::resolveOwningBundleID(10, "x.helper", hardware), "owner.app");
}

TEST_F(AudioProcessInspectorTest, ProcessesWithoutAnIdentityGoByTheirExecutable) {
    add(1, process(600, std::nullopt, false, true));
    add(2, process(601, "", true, false));
    add(3, process(602, std::nullopt, true, true));
    hardware.executables = {{600, "/usr/bin/firefox-esr"}, {601, "/opt/tool/bin/rec\xff"}};
    const auto states = AudioProcessInspector::snapshot(hardware);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].bundleID, "firefox-esr");
    EXPECT_EQ(states[1].bundleID, "rec\xEF\xBF\xBD");  // repaired to U+FFFD
}

TEST_F(AudioProcessInspectorTest, OnlyAnotherProcessPlayingCounts) {
    const auto self = static_cast<std::int32_t>(::getpid());
    add(1, process(self, "app.quillmere", true, true));
    EXPECT_FALSE(AudioProcessInspector::anyOtherProcessPlayingOutput(hardware));
    add(2, process(777, "other.recorder", true, false));
    EXPECT_FALSE(AudioProcessInspector::anyOtherProcessPlayingOutput(hardware));
    add(3, process(0, "unknown", false, true));
    hardware.processTable[3].pid.reset();  // an unreadable pid counts as another process
    EXPECT_TRUE(AudioProcessInspector::anyOtherProcessPlayingOutput(hardware));
    hardware.processListStatus = 5;
    EXPECT_FALSE(AudioProcessInspector::anyOtherProcessPlayingOutput(hardware));
    EXPECT_TRUE(AudioProcessInspector::snapshot(hardware).empty());
}

}  // namespace
}  // namespace quillmere
