#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmere {

namespace detail {
struct SlotBase {
    std::atomic<bool> connected{true};
    virtual ~SlotBase() = default;
    virtual void disconnect() = 0;
};
}  // namespace detail

// Owns one handler's connection to a Signal: destroying it or calling disconnect() removes the
// handler. Safe to use after the Signal itself is gone.
class SignalConnection {
public:
    SignalConnection() = default;
    explicit SignalConnection(std::shared_ptr<detail::SlotBase> slot) : slot_(std::move(slot)) {}
    SignalConnection(SignalConnection&&) noexcept = default;
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (auto slot = std::move(slot_)) slot->disconnect();
    }
    // Keeps the handler connected for the life of the signal.
    void release() { slot_.reset(); }
    bool connected() const { return slot_ && slot_->connected.load(); }

private:
    std::shared_ptr<detail::SlotBase> slot_;
};

// A typed signal. emit() calls the connected handlers on the emitting thread, in connection
// order, and may run on several threads at once. Handlers may connect or disconnect (themselves
// or others) while it runs: a handler disconnected before its turn is skipped, and once
// disconnect() returns the handler is not called again unless a call had already begun.
template <class... Args>
class Signal {
public:
    using Handler = std::function<void(Args...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() { disconnectAll(); }

    [[nodiscard]] SignalConnection connect(Handler handler) {
        auto slot = std::make_shared<Slot>();
        slot->handler = std::move(handler);
        slot->owner = state_;
        std::lock_guard lock(state_->mutex);
        auto next = std::make_shared<SlotList>(*state_->slots);
        next->push_back(slot);
        state_->slots = std::move(next);
        return SignalConnection(std::move(slot));
    }

    template <class... A>
    void emit(A&&... args) const {
        std::shared_ptr<const SlotList> snapshot;
        {
            std::lock_guard lock(state_->mutex);
            snapshot = state_->slots;
        }
        // The snapshot keeps every handler alive through its call, even one that disconnects
        // itself or destroys the signal.
        for (const auto& slot : *snapshot) {
            if (slot->connected.load()) slot->handler(args...);
        }
    }

    template <class... A>
    void operator()(A&&... args) const {
        emit(std::forward<A>(args)...);
    }

    std::size_t handlerCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->slots->size();
    }

    void disconnectAll() {
        std::shared_ptr<const SlotList> old;
        {
            std::lock_guard lock(state_->mutex);
            old = std::exchange(state_->slots, std::make_shared<const SlotList>());
        }
        for (const auto& slot : *old) slot->connected.store(false);
    }

private:
    struct Slot;
    using SlotList = std::vector<std::shared_ptr<Slot>>;
    struct State {
        std::mutex mutex;
        std::shared_ptr<const SlotList> slots = std::make_shared<const SlotList>();
    };
    struct Slot final : detail::SlotBase {
        Handler handler;
        std::weak_ptr<State> owner;
        void disconnect() override {
            connected.store(false);
            auto state = owner.lock();
            if (!state) return;
            std::shared_ptr<const SlotList> old;  // released after the lock
            std::lock_guard lock(state->mutex);
            auto next = std::make_shared<SlotList>();
            next->reserve(state->slots->size());
            for (const auto& s : *state->slots) {
                if (s.get() != this) next->push_back(s);
            }
            old = std::exchange(state->slots, std::move(next));
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillmere
