#include "Platform/Secrets/SecretServiceFixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmere::testing {

namespace {

std::string runAndRead(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    // The given variables replace inherited ones of the same name.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& extra : extraEnv) replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced) envStrings.push_back(entry);
    }
    for (const auto& extra : extraEnv) envStrings.push_back(extra);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// One private bus with one keyring daemon for the whole test program: the process's D-Bus client
// library keeps its session-bus connection, and the secret store its Secret Service session, for
// the life of the process (as in the application), so services that went away with one test
// would leave every later test in the process talking to nothing. Stopped at exit.
struct SharedService {
    TempDir dir;
    std::string address;
    pid_t busPid = -1;
    pid_t keyringPid = -1;
    std::string failure;

    SharedService() {
        // No service folders, so nothing is ever started by activation behind our back.
        const auto config = dir / "bus.conf";
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir.path().string()
                              << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        const std::string out = runAndRead("dbus-daemon --config-file=" + config.string() +
                                           " --fork --print-address=1 --print-pid=1 2>/dev/null");
        const auto newline = out.find('\n');
        if (newline == std::string::npos) {
            failure = "dbus-daemon did not start";
            return;
        }
        address = out.substr(0, newline);
        busPid = static_cast<pid_t>(std::atoi(out.substr(newline + 1).c_str()));

        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "run");
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        keyringPid = spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets",
                            "--control-directory=" + (dir / "run" / "keyring").string()},
                           {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "home" / "data").string(),
                            "XDG_RUNTIME_DIR=" + (dir / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + address});
        if (keyringPid <= 0) {
            failure = "gnome-keyring-daemon did not start";
            return;
        }
        // Ready once the daemon owns its name on our bus.
        const std::string probe = "dbus-send --bus='" + address +
                                  "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                  "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (runAndRead(probe).find("boolean true") != std::string::npos) return;
            if (::waitpid(keyringPid, nullptr, WNOHANG) == keyringPid) {
                keyringPid = -1;
                failure = "gnome-keyring-daemon exited";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        failure = "gnome-keyring-daemon never took its bus name";
    }

    ~SharedService() {
        stop(keyringPid);
        if (busPid > 0) ::kill(busPid, SIGTERM);  // forked away: not our child to reap
    }

    // Deletes every item of the in-memory "session" collection, so no test sees another's.
    bool clearSessionCollection() const {
        const std::string call = "gdbus call --address '" + address + "' --dest org.freedesktop.secrets ";
        const std::string found = runAndRead(call + "--object-path /org/freedesktop/secrets/collection/session "
                                                    "--method org.freedesktop.Secret.Collection.SearchItems '{}' 2>&1");
        if (found.find("objectpath") == std::string::npos && found.find("@ao []") == std::string::npos) return false;
        const std::regex item("'(/org/freedesktop/secrets/collection/session/[^']+)'");
        for (std::sregex_iterator it(found.begin(), found.end(), item), end; it != end; ++it) {
            runAndRead(call + "--object-path " + (*it)[1].str() +
                       " --method org.freedesktop.Secret.Item.Delete >/dev/null 2>&1");
        }
        return true;
    }

    static SharedService& get() {
        static SharedService service;
        return service;
    }
};

}  // namespace

PrivateSecretService::PrivateSecretService() {
    const SharedService& shared = SharedService::get();
    if (!shared.failure.empty()) {
        failure_ = shared.failure;
        return;
    }
    address_ = shared.address;
    keyringPid_ = shared.keyringPid;
    busEnv_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
    if (!shared.clearSessionCollection()) {
        failure_ = "the session collection could not be cleared";
        return;
    }
    ready_ = true;
}

PrivateSecretService::~PrivateSecretService() {
    // A test that stopped the shared daemon leaves it running for the next.
    if (keyringPid_ > 0) ::kill(keyringPid_, SIGCONT);
    busEnv_.reset();
}

}  // namespace quillmere::testing
