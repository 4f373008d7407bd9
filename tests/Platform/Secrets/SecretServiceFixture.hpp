#pragma once

#include "support/TempDirFixture.hpp"

#include <sys/types.h>

#include <memory>
#include <string>

namespace quillmere::testing {

// A real gnome-keyring-daemon (secrets component only) on a private D-Bus session bus, both
// shared by the whole test program and started by the first object; each object starts with an
// empty "session" collection, and DBUS_SESSION_BUS_ADDRESS points at the bus while it lives. The
// daemon's in-memory "session" collection needs no password and no display.
class PrivateSecretService {
public:
    PrivateSecretService();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    const std::string& busAddress() const { return address_; }
    // The keyring daemon's process (stopped by a test to make a service that never answers).
    pid_t keyringPid() const { return keyringPid_; }

private:
    std::string address_;
    pid_t keyringPid_ = -1;
    bool ready_ = false;
    std::string failure_;
    std::unique_ptr<ScopedEnv> busEnv_;
};

}  // namespace quillmere::testing
