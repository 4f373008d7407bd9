#pragma once

#include "support/TempDirFixture.hpp"

#include <sys/types.h>

#include <memory>
#include <string>

namespace quillmere::testing {

// A private D-Bus session bus with a real gnome-keyring-daemon (secrets component only) on it,
// for the life of the object. DBUS_SESSION_BUS_ADDRESS points at that bus meanwhile. The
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
    TempDir dir_;
    std::string address_;
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
    bool ready_ = false;
    std::string failure_;
    std::unique_ptr<ScopedEnv> busEnv_;
};

}  // namespace quillmere::testing
