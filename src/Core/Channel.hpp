#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

namespace quillmere {

// What a full channel does with another item.
enum class Overflow {
    block,       // the sender waits for room
    dropOldest,  // the oldest buffered item makes room (keeps the newest)
    dropNewest,  // the new item is dropped (keeps the oldest)
};

// A closable FIFO between threads. Closing wakes every waiter; receivers still drain what is
// buffered and then get nullopt, senders get false.
template <class T>
class Channel {
public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    explicit Channel(std::size_t capacity = unbounded, Overflow overflow = Overflow::block)
        : capacity_(capacity), overflow_(overflow) {
        if (capacity == 0) throw std::invalid_argument("A channel needs room for at least one item.");
    }
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // False when the channel is closed or the item was dropped for want of room. Under
    // Overflow::block it waits for room.
    bool send(T item) { return sendImpl(std::move(item), nullptr); }

    // Also gives up (returning false) when `stop` is requested while waiting for room.
    bool send(T item, const std::stop_token& stop) { return sendImpl(std::move(item), &stop); }

    // What became of an offered item, and the item that made room for it, for producers that
    // account for what a full channel sheds.
    struct Offered {
        enum class Result { enqueued, dropped, terminated };
        Result result = Result::terminated;
        std::optional<T> evicted;  // set with `dropped` under Overflow::dropOldest
    };

    // Never waits: under Overflow::block a full channel refuses the item like dropNewest does.
    Offered offer(T item) {
        Offered outcome;
        {
            std::unique_lock lock(mutex_);
            if (closed_) return outcome;
            if (items_.size() >= capacity_) {
                ++dropped_;
                outcome.result = Offered::Result::dropped;
                if (overflow_ != Overflow::dropOldest) return outcome;
                outcome.evicted.emplace(std::move(items_.front()));
                items_.pop_front();
            } else {
                outcome.result = Offered::Result::enqueued;
            }
            items_.push_back(std::move(item));
            if (waitingReceivers_ == 0) return outcome;
        }
        notEmpty_.notify_one();
        return outcome;
    }

    // The next item; waits while the channel is open and empty; nullopt once closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        ++waitingReceivers_;
        notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
        --waitingReceivers_;
        return popLocked(lock);
    }

    // Also returns nullopt when `stop` is requested while waiting.
    std::optional<T> receive(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        ++waitingReceivers_;
        notEmpty_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
        --waitingReceivers_;
        return popLocked(lock);
    }

    std::optional<T> tryReceive() {
        std::unique_lock lock(mutex_);
        return popLocked(lock);
    }

    // Idempotent. The termination handler runs once, on the closing thread.
    void close() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            handler = std::move(onTermination_);
            onTermination_ = nullptr;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        if (handler) handler();
    }

    // Runs when the channel closes (at once if it already has).
    void setOnTermination(std::function<void()> handler) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                onTermination_ = std::move(handler);
                return;
            }
        }
        if (handler) handler();
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    std::size_t capacity() const { return capacity_; }

    // How many items the overflow policy has discarded so far.
    std::size_t droppedCount() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    bool sendImpl(T&& item, const std::stop_token* stop) {
        std::optional<T> evicted;  // destroyed after the lock is released
        {
            std::unique_lock lock(mutex_);
            if (closed_) return false;
            if (items_.size() >= capacity_) {
                switch (overflow_) {
                case Overflow::dropNewest:
                    ++dropped_;
                    return false;
                case Overflow::dropOldest:
                    evicted.emplace(std::move(items_.front()));
                    items_.pop_front();
                    ++dropped_;
                    break;
                case Overflow::block: {
                    auto hasRoom = [&] { return items_.size() < capacity_ || closed_; };
                    ++waitingSenders_;
                    const bool room = stop ? notFull_.wait(lock, *stop, hasRoom) : (notFull_.wait(lock, hasRoom), true);
                    --waitingSenders_;
                    if (!room || closed_) return false;
                    break;
                }
                }
            }
            items_.push_back(std::move(item));
            // Waking costs a system call; skip it when nobody waits.
            if (waitingReceivers_ == 0) return true;
        }
        notEmpty_.notify_one();
        return true;
    }

    std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        const bool wakeSender = waitingSenders_ > 0;
        lock.unlock();
        if (wakeSender) notFull_.notify_one();
        return item;
    }

    const std::size_t capacity_;
    const Overflow overflow_;
    mutable std::mutex mutex_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::deque<T> items_;
    std::function<void()> onTermination_;
    std::size_t dropped_ = 0;
    std::size_t waitingReceivers_ = 0;
    std::size_t waitingSenders_ = 0;
    bool closed_ = false;
};

}  // namespace quillmere
