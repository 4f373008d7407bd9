#pragma once

#include "support/TempDirFixture.hpp"

#include <sys/types.h>

#include <memory>
#include <string>

namespace quillmere::testing {

// A private D-Bus session bus for the life of the object; DBUS_SESSION_BUS_ADDRESS points at it
// meanwhile.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ready() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace quillmere::testing
