#include "System/DesktopPermissionPlatform.hpp"

#include "Core/TaskPool.hpp"
#include "System/PulseAudioProbe.hpp"
#include "Utilities/DevLogger.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace quillmere {

namespace {

class MonitorTestCapture : public PermissionPlatform::TestCapture {
public:
    void begin() override {
        PulseAudioProbe probe;
        const auto info = probe.serverInfo();
        if (!info) throw std::runtime_error("No audio server answered.");
        if (info->defaultSinkName.empty()) throw std::runtime_error("The audio server has no output device.");
        const auto why = probe.tryRecord(info->defaultSinkName + ".monitor");
        if (!why.empty()) throw std::runtime_error("The output monitor cannot be recorded: " + why);
    }
    // The probe closes its stream itself; nothing stays open between begin and end.
    void end() noexcept override {}
};

// Runs a program found on PATH with an argument vector, never through a shell; work on the task
// pool reaps it when it ends.
bool spawnDetached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    TaskPool::shared().submit([pid] { waitpid(pid, nullptr, 0); });
    return true;
}

}  // namespace

PermissionPlatform::MicrophoneAccess DesktopPermissionPlatform::microphoneAccess() {
    PulseAudioProbe probe;
    const auto info = probe.serverInfo();
    if (!info) return MicrophoneAccess::denied;
    if (info->defaultSourceName.empty()) return MicrophoneAccess::restricted;
    return probe.tryRecord(info->defaultSourceName).empty() ? MicrophoneAccess::authorized : MicrophoneAccess::denied;
}

bool DesktopPermissionPlatform::requestMicrophoneAccess() { return microphoneAccess() == MicrophoneAccess::authorized; }

std::unique_ptr<PermissionPlatform::TestCapture> DesktopPermissionPlatform::makeSystemAudioTestCapture() {
    return std::make_unique<MonitorTestCapture>();
}

bool DesktopPermissionPlatform::isAccessibilityTrusted() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    const bool hasXTest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == True;
    XCloseDisplay(display);
    return hasXTest;
}

void DesktopPermissionPlatform::promptForAccessibility() {
    Log::system().notice(
        "Text insertion and global shortcuts need an X11 session with the XTest extension; none is available");
}

bool DesktopPermissionPlatform::openSettingsUrl(const std::string& url) {
    // The desktop has no privacy panes; the sound settings are where recording devices are
    // enabled, so the audio pages open the mixer when one is installed.
    const bool audioPane = url.ends_with("Privacy_Microphone") || url.ends_with("Privacy_AudioCapture");
    if (audioPane) {
        if (spawnDetached({"pavucontrol"})) return true;
        if (spawnDetached({"gnome-control-center", "sound"})) return true;
    }
    Log::system().info(fmt::format("No settings page on this desktop for {}", url));
    return false;
}

std::unique_ptr<PermissionPlatform> makeDesktopPermissionPlatform() {
    return std::make_unique<DesktopPermissionPlatform>();
}

}  // namespace quillmere
