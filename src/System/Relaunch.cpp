#include "System/Relaunch.hpp"

#include "Utilities/DevLogger.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace quillmere::Relaunch {

std::optional<pid_t> parseWaitPid(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

bool startReplacementProcess(const std::vector<std::string>& arguments) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return false;
    std::vector<std::string> argv = {executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        if (std::string_view(*e).starts_with(std::string(kWaitForPidVariable) + "=")) continue;
        environment.emplace_back(*e);
    }
    environment.push_back(std::string(kWaitForPidVariable) + "=" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    if (posix_spawn(&child, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) {
        Log::app().error("Relaunch: could not start " + argv[0]);
        return false;
    }
    return true;
}

void waitForPredecessorIfAsked(double timeoutSeconds) {
    const auto pid = parseWaitPid(std::getenv(kWaitForPidVariable));
    ::unsetenv(kWaitForPidVariable);
    if (!pid) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // Runs once on the main thread before the application starts any work, so there is nothing
    // to cancel it; the deadline bounds it.
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(*pid, 0) != 0 && errno == ESRCH) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace quillmere::Relaunch
