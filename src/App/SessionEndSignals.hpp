#pragma once

#include <functional>
#include <memory>

namespace quillmere {

// The desktop ends a session (logout, shutdown, `systemctl stop`) by sending SIGTERM. Left to
// its default the signal kills the process at once, so a running meeting is lost without the
// question Quit asks. While an instance of this class lives, SIGTERM is turned into a call of
// `onTerminateRequested` on the GUI thread instead. One instance per process.
class SessionEndSignals {
public:
    explicit SessionEndSignals(std::function<void()> onTerminateRequested);
    ~SessionEndSignals();
    SessionEndSignals(const SessionEndSignals&) = delete;
    SessionEndSignals& operator=(const SessionEndSignals&) = delete;

    // False when the signal could not be routed (the default action then stays in place).
    bool isActive() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
