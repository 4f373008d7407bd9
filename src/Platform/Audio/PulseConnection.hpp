#pragma once

// The PulseAudio side of the layer; only this folder's sources include it.

#include "Platform/Audio/AudioTypes.hpp"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quillmere::audio::pulse {

inline constexpr double defaultTimeoutSeconds = 5.0;

// One client connection to the server on a threaded main loop. Server callbacks run on the
// loop's thread with the loop lock held; every other thread takes the lock (Lock) before it
// touches the context or anything created on it, and waits for answers with wait()/finish().
class Connection {
public:
    // Connects to the server the environment names (never starting one). Null with `status`
    // set when none answers within the time limit.
    static std::shared_ptr<Connection> open(const std::string& clientName, Status& status,
                                            double timeoutSeconds = defaultTimeoutSeconds);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    bool inLoopThread() const;
    // Takes the lock itself; false once the server connection failed.
    bool isReady() const;
    // The PULSE_SERVER value when the connection was made (empty for the session default).
    const std::string& serverAddress() const { return address_; }
    // The server's last error as a status.
    Status lastError() const;

    // The loop lock for the scope; nothing to take on the loop's own thread.
    class Lock {
    public:
        explicit Lock(const Connection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // With the lock held, off the loop thread: waits until `done` holds, the connection fails
    // or the time limit passes. On the loop thread nothing can be waited for: it returns
    // illegalOperationError unless `done` already holds.
    Status wait(const std::function<bool()>& done, double timeoutSeconds = defaultTimeoutSeconds);
    // Waits for `op` to finish, then releases it; a null operation gives the server's error.
    Status finish(pa_operation* op, double timeoutSeconds = defaultTimeoutSeconds);
    // Wakes every waiter (from server callbacks).
    void signal();

    // Server events (the subscription covers devices, streams, clients and the server), run on
    // the loop thread. Add and remove with the lock held.
    using EventHandler = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;
    std::uint64_t addEventHandler(EventHandler handler);
    // Called once on the loop thread when the connection fails or ends.
    std::uint64_t addFailureHandler(std::function<void()> handler);
    void removeHandler(std::uint64_t id);

private:
    Connection() = default;
    static void onContextState(pa_context* context, void* self);
    static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string address_;
    std::uint64_t nextHandler_ = 1;
    std::map<std::uint64_t, EventHandler> eventHandlers_;
    std::map<std::uint64_t, std::function<void()>> failureHandlers_;
    bool failureReported_ = false;
};

// A PulseAudio status from an error number.
inline Status statusFromErrno(int error) { return error == 0 ? unspecifiedError : static_cast<Status>(error); }

}  // namespace quillmere::audio::pulse
