#include "Platform/Bus/PrivateSessionBus.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace quillmere::testing {

PrivateSessionBus::PrivateSessionBus() {
    FILE* pipe = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!pipe) return;
    std::string out;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
    ::pclose(pipe);
    const auto newline = out.find('\n');
    if (newline == std::string::npos) return;
    pid_ = static_cast<pid_t>(std::atoi(out.c_str() + newline + 1));
    address_ = out.substr(0, newline);
    env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
    env_.reset();
    if (pid_ > 0) ::kill(pid_, SIGTERM);  // forked away: not our child to reap
}

}  // namespace quillmere::testing
