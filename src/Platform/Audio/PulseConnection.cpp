#include "Platform/Audio/PulseConnection.hpp"

#include "Core/Task.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace quillmere::audio::pulse {

namespace {

struct Deadline {
    pa_threaded_mainloop* loop = nullptr;
    bool passed = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}

void onOperationState(pa_operation*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

std::shared_ptr<Connection> Connection::open(const std::string& clientName, Status& status, double timeoutSeconds) {
    std::shared_ptr<Connection> connection(new Connection());
    if (const char* address = std::getenv("PULSE_SERVER")) connection->address_ = address;
    connection->loop_ = pa_threaded_mainloop_new();
    if (!connection->loop_) {
        status = unspecifiedError;
        return nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillmere");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.quillmere");
    connection->context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection->loop_), clientName.c_str(), props);
    pa_proplist_free(props);
    if (!connection->context_) {
        status = unspecifiedError;
        return nullptr;
    }
    pa_context_set_state_callback(connection->context_, &Connection::onContextState, connection.get());
    pa_context_set_subscribe_callback(connection->context_, &Connection::onSubscription, connection.get());
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        status = statusFromErrno(pa_context_errno(connection->context_));
        return nullptr;
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
        status = unspecifiedError;
        return nullptr;
    }
    Lock lock(*connection);
    status = connection->wait([&] { return pa_context_get_state(connection->context_) == PA_CONTEXT_READY; },
                              timeoutSeconds);
    if (status != noError) return nullptr;
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(connection->context_, mask, nullptr, nullptr)) pa_operation_unref(op);
    return connection;
}

Connection::~Connection() {
    if (loop_ && pa_threaded_mainloop_in_thread(loop_)) {
        // The loop cannot stop itself; a pool thread finishes the job. Nothing of this object
        // is touched there but the two handles.
        pa_threaded_mainloop* loop = loop_;
        pa_context* context = context_;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        Task<void>::run([loop, context] {
            pa_threaded_mainloop_stop(loop);
            pa_context_unref(context);
            pa_threaded_mainloop_free(loop);
        });
        return;
    }
    if (loop_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }
    if (loop_) {
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

bool Connection::inLoopThread() const { return loop_ && pa_threaded_mainloop_in_thread(loop_); }

bool Connection::isReady() const {
    Lock lock(*this);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

Status Connection::lastError() const { return statusFromErrno(pa_context_errno(context_)); }

Connection::Lock::Lock(const Connection& connection) : loop_(connection.inLoopThread() ? nullptr : connection.loop_) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
}

Connection::Lock::~Lock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
}

Status Connection::wait(const std::function<bool()>& done, double timeoutSeconds) {
    if (done()) return noError;
    if (inLoopThread()) return illegalOperationError;
    Deadline deadline{loop_, false};
    const double micros = std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? timeoutSeconds * 1e6 : 0;
    pa_time_event* timer =
        pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(micros), &onDeadline, &deadline);
    Status status = noError;
    while (!done()) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            status = statusFromErrno(pa_context_errno(context_));
            break;
        }
        if (deadline.passed) {
            status = PA_ERR_TIMEOUT;
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return status;
}

Status Connection::finish(pa_operation* op, double timeoutSeconds) {
    if (!op) return statusFromErrno(pa_context_errno(context_));
    pa_operation_set_state_callback(op, &onOperationState, loop_);
    Status status = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutSeconds);
    if (status == noError && pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
        status = statusFromErrno(pa_context_errno(context_));
    }
    if (status != noError) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return status;
}

void Connection::signal() { pa_threaded_mainloop_signal(loop_, 0); }

std::uint64_t Connection::addEventHandler(EventHandler handler) {
    const std::uint64_t id = nextHandler_++;
    eventHandlers_.emplace(id, std::move(handler));
    return id;
}

std::uint64_t Connection::addFailureHandler(std::function<void()> handler) {
    const std::uint64_t id = nextHandler_++;
    failureHandlers_.emplace(id, std::move(handler));
    return id;
}

void Connection::removeHandler(std::uint64_t id) {
    eventHandlers_.erase(id);
    failureHandlers_.erase(id);
}

void Connection::onContextState(pa_context* context, void* self) {
    auto* connection = static_cast<Connection*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && !connection->failureReported_) {
        connection->failureReported_ = true;
        std::vector<std::uint64_t> ids;
        for (const auto& entry : connection->failureHandlers_) ids.push_back(entry.first);
        for (const auto id : ids) {
            // A handler may remove a later one; only those still registered run.
            const auto it = connection->failureHandlers_.find(id);
            if (it == connection->failureHandlers_.end()) continue;
            const auto handler = it->second;
            handler();
        }
    }
    connection->signal();
}

void Connection::onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
    auto* connection = static_cast<Connection*>(self);
    // Handlers may add or remove handlers: only those registered before the event and still
    // registered when their turn comes run.
    std::vector<std::uint64_t> ids;
    ids.reserve(connection->eventHandlers_.size());
    for (const auto& entry : connection->eventHandlers_) ids.push_back(entry.first);
    for (const auto id : ids) {
        const auto it = connection->eventHandlers_.find(id);
        if (it == connection->eventHandlers_.end()) continue;
        const auto handler = it->second;
        handler(type, index);
    }
}

}  // namespace quillmere::audio::pulse
