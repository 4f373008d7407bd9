#include "Core/SerialQueue.hpp"

#include "Core/Clock.hpp"
#include "Core/WorkErrors.hpp"
#include "Core/WorkLoop.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace quillmere {

namespace {
thread_local const void* currentSerialQueue = nullptr;

// Thread names hold 15 bytes; the end of a reverse-DNS label is the telling part.
void nameCurrentThread(const std::string& label) {
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}
}  // namespace

QueueShutDownError::QueueShutDownError(const std::string& label)
    : std::runtime_error("The queue " + label + " no longer accepts work.") {}

struct SerialQueue::Impl : std::enable_shared_from_this<Impl> {
    std::string label;
    std::shared_ptr<detail::WorkLoop> loop;
    std::atomic<bool> started{false};
    std::mutex stateMutex;
    std::condition_variable finishedCv;
    bool shutDown = false;
    bool finished = false;
    std::thread thread;

    void runLoop() {
        nameCurrentThread(label);
        currentSerialQueue = this;
        for (;;) {
            if (loop->wait(std::nullopt, nullptr) == detail::WorkLoop::WaitResult::closed) break;
            if (auto item = loop->tryTake()) {
                try {
                    item.work();
                } catch (...) {
                    reportUncaughtWork(label, std::current_exception(), item.postedAt);
                }
            }
        }
        currentSerialQueue = nullptr;
        {
            std::lock_guard lock(stateMutex);
            finished = true;
        }
        finishedCv.notify_all();
    }

    // False when the queue was shut down before its thread ever started.
    bool ensureStarted() {
        if (started.load(std::memory_order_acquire)) return true;
        std::lock_guard lock(stateMutex);
        if (started.load(std::memory_order_relaxed)) return true;
        if (shutDown) return false;
        // The thread holds the state alive, so a queue destroyed from its own work stays valid.
        thread = std::thread([self = shared_from_this()] { self->runLoop(); });
        started.store(true, std::memory_order_release);
        return true;
    }
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>()) {
    impl_->label = std::move(label);
    impl_->loop = detail::WorkLoop::create(std::move(clock));
}

SerialQueue::~SerialQueue() { shutdown(); }

const std::string& SerialQueue::label() const { return impl_->label; }

Clock& SerialQueue::clock() const { return impl_->loop->clock(); }

bool SerialQueue::post(std::function<void()> work, const std::source_location& postedAt) {
    if (!impl_->ensureStarted()) return false;
    return impl_->loop->post(std::move(work), postedAt);
}

bool SerialQueue::postAfter(double seconds, std::function<void()> work, const std::source_location& postedAt) {
    if (!impl_->ensureStarted()) return false;
    return impl_->loop->postAfter(seconds, std::move(work), postedAt);
}

TimerHandle SerialQueue::scheduleRepeating(double interval, std::function<void()> work,
                                           const std::source_location& postedAt) {
    if (!impl_->ensureStarted()) return {};
    return impl_->loop->scheduleRepeating(interval, std::move(work), postedAt);
}

bool SerialQueue::isCurrent() const { return currentSerialQueue == impl_.get(); }

void SerialQueue::shutdown() {
    Impl& impl = *impl_;
    impl.loop->close();
    std::thread thread;
    {
        std::unique_lock lock(impl.stateMutex);
        impl.shutDown = true;
        if (isCurrent()) {
            // Cannot join ourselves: the thread finishes the queued work and ends on its own.
            if (impl.thread.joinable()) impl.thread.detach();
            return;
        }
        if (impl.thread.joinable()) {
            thread = std::move(impl.thread);
        } else if (impl.started.load()) {
            // Another caller joined or detached it; wait until the last work has run.
            impl.finishedCv.wait(lock, [&] { return impl.finished; });
            return;
        }
    }
    if (thread.joinable()) thread.join();
}

}  // namespace quillmere
