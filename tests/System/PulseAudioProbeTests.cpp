#include "System/DesktopPermissionPlatform.hpp"
#include "System/PulseAudioProbe.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace quillmere {
namespace {

using quillmere::testing::ScopedEnv;
using quillmere::testing::TempDir;

// A private PulseAudio daemon with one null sink, reachable only through its own socket.
class PrivatePulseServer {
public:
    PrivatePulseServer() {
        socket_ = (dir_.path() / "native").string();
        const std::string home = dir_.path().string();
        std::vector<std::string> argv = {"pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disable-shm=true",
                                         "--log-target=file:" + home + "/daemon.log",
                                         "-L",
                                         "module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                                         "-L",
                                         "module-null-sink sink_name=probe_sink"};
        std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home,
                                        "PATH=/usr/bin:/bin"};
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
    }
    ~PrivatePulseServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    std::string address() const { return "unix:" + socket_; }
    bool waitUntilReady() const {
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(socket_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = 0;
};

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
    PrivatePulseServer pulse;
    if (!pulse.started()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(pulse.waitUntilReady());
    ScopedEnv server("PULSE_SERVER", pulse.address());

    PulseAudioProbe probe(5.0);
    std::optional<PulseAudioProbe::ServerInfo> info;
    for (int i = 0; i < 40 && !info; ++i) {
        info = probe.serverInfo();
        if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
