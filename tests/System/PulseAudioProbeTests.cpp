#include "System/DesktopPermissionPlatform.hpp"
#include "System/PulseAudioProbe.hpp"

#include "support/PulseTestServer.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using quillmere::testing::PulseTestServer;
using quillmere::testing::ScopedEnv;
using quillmere::testing::TempDir;

TEST(PulseAudioProbe, NoServerMeansNoServerInfoAndRefusedCaptures) {
    TempDir dir;
    ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nobody-listens").string());
    PulseAudioProbe probe(2.0);
    EXPECT_FALSE(probe.serverInfo().has_value());
    EXPECT_FALSE(probe.tryRecord("").empty());

    DesktopPermissionPlatform platform;
    EXPECT_EQ(platform.microphoneAccess(), PermissionPlatform::MicrophoneAccess::denied);
    auto capture = platform.makeSystemAudioTestCapture();
    EXPECT_THROW(capture->begin(), std::runtime_error);
    capture->end();
}

TEST(PulseAudioProbe, NullSinkMonitorAndDefaultSourceCanBeRecorded) {
    PulseTestServer pulse({.sinks = {"probe_sink"}, .sources = {}});
    ASSERT_TRUE(pulse.ready());

    PulseAudioProbe probe(5.0);
    const auto info = probe.serverInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->defaultSinkName, "probe_sink");
    EXPECT_EQ(probe.tryRecord("probe_sink.monitor"), "");
    EXPECT_NE(probe.tryRecord("no_such_source"), "");

    DesktopPermissionPlatform platform;
    EXPECT_EQ(platform.microphoneAccess(), PermissionPlatform::MicrophoneAccess::authorized);
    auto capture = platform.makeSystemAudioTestCapture();
    EXPECT_NO_THROW(capture->begin());
    capture->end();
}

TEST(DesktopPermissionPlatform, AccessibilityNeedsAnXDisplay) {
    ScopedEnv display("DISPLAY", std::nullopt);
    DesktopPermissionPlatform platform;
    EXPECT_FALSE(platform.isAccessibilityTrusted());
}

}  // namespace
}  // namespace quillmere
