#include "Core/MainQueue.hpp"

#include "Core/Clock.hpp"
#include "Core/WorkErrors.hpp"
#include "Core/WorkLoop.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace quillmere {

namespace {
constexpr const char* mainLabel = "app.quillmere.main";
thread_local const void* drainingMainQueue = nullptr;
// How often runUntil re-checks a predicate that another thread may satisfy without posting.
constexpr auto predicatePoll = std::chrono::milliseconds(2);

bool onInitialThread() {
    thread_local const bool initial = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
    return initial;
}
}  // namespace

struct MainQueue::Impl : std::enable_shared_from_this<Impl> {
    std::shared_ptr<detail::WorkLoop> loop;
    std::atomic<std::thread::id> owner;
    // Set when the shared queue was first reached from a helper thread: the process's first thread
    // is the main thread then, whatever its std::thread id.
    std::atomic<bool> initialThreadOwns{false};
    std::atomic<bool> quitRequested{false};

    std::mutex dispatchMutex;
    std::shared_ptr<const Dispatcher> dispatcher;
    bool wakePending = false;
    std::optional<Clock::TimePoint> armedWake;

    std::shared_ptr<const Dispatcher> currentDispatcher() {
        std::lock_guard lock(dispatchMutex);
        return dispatcher;
    }

    std::function<void()> drainer() {
        return [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->drain();
        };
    }

    // Asks the event loop for one drain soon; repeated posts share it.
    void requestWake() {
        std::shared_ptr<const Dispatcher> d;
        {
            std::lock_guard lock(dispatchMutex);
            if (!dispatcher || wakePending) return;
            wakePending = true;
            d = dispatcher;
        }
        d->post(drainer());
    }

    // Asks the event loop to come back when the earliest timer is due, unless an earlier call is
    // already on its way.
    void armTimerWake() {
        std::shared_ptr<const Dispatcher> d;
        double delay = 0;
        Clock::TimePoint armed{};
        {
            std::lock_guard lock(dispatchMutex);
            if (!dispatcher) return;
            const auto next = loop->nextDue();
            if (!next) return;
            const auto now = loop->clock().now();
            if (armedWake && *armedWake > now && *armedWake <= *next) return;
            armedWake = next;
            armed = *next;
            delay = std::max(0.0, std::chrono::duration<double>(*next - now).count());
            d = dispatcher;
        }
        // The event loop may come back early (coarse timers, capped delays): once this wake has
        // arrived it no longer stands for the due time, so the drain below arms a fresh one.
        d->postAfter(delay, [weak = weak_from_this(), armed] {
            if (auto self = weak.lock()) {
                {
                    std::lock_guard lock(self->dispatchMutex);
                    if (self->armedWake == armed) self->armedWake.reset();
                }
                self->drain();
            }
        });
    }

    std::size_t drain() {
        {
            std::lock_guard lock(dispatchMutex);
            wakePending = false;
        }
        const void* previous = drainingMainQueue;
        drainingMainQueue = this;
        // Each timer fires at most once per drain, so the event loop behind us gets its turn.
        loop->beginPass();
        std::size_t ran = 0;
        while (auto item = loop->tryTake()) {
            try {
                item.work();
            } catch (...) {
                reportUncaughtWork(mainLabel, std::current_exception(), item.postedAt);
            }
            ++ran;
        }
        drainingMainQueue = previous;
        armTimerWake();
        return ran;
    }
};

MainQueue& MainQueue::shared() {
    // Never destroyed: work and observers may reach it during static destruction.
    static MainQueue* queue = [] {
        auto* created = new MainQueue();
        if (!onInitialThread()) created->impl_->initialThreadOwns.store(true);
        return created;
    }();
    return *queue;
}

MainQueue::MainQueue(std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>()) {
    impl_->loop = detail::WorkLoop::create(std::move(clock));
    impl_->owner.store(std::this_thread::get_id());
}

MainQueue::~MainQueue() { impl_->loop->close(); }

void MainQueue::bindToCurrentThread() {
    impl_->owner.store(std::this_thread::get_id());
    impl_->initialThreadOwns.store(false);
}

bool MainQueue::isCurrent() const {
    if (drainingMainQueue == impl_.get()) return true;
    if (impl_->initialThreadOwns.load()) return onInitialThread();
    return impl_->owner.load() == std::this_thread::get_id();
}

Clock& MainQueue::clock() const { return impl_->loop->clock(); }

bool MainQueue::post(std::function<void()> work, const std::source_location& postedAt) {
    if (!impl_->loop->post(std::move(work), postedAt)) return false;
    impl_->requestWake();
    return true;
}

bool MainQueue::postAfter(double seconds, std::function<void()> work, const std::source_location& postedAt) {
    if (!impl_->loop->postAfter(seconds, std::move(work), postedAt)) return false;
    impl_->armTimerWake();
    return true;
}

TimerHandle MainQueue::scheduleRepeating(double interval, std::function<void()> work,
                                         const std::source_location& postedAt) {
    auto handle = impl_->loop->scheduleRepeating(interval, std::move(work), postedAt);
    impl_->armTimerWake();
    return handle;
}

void MainQueue::installDispatcher(Dispatcher dispatcher) {
    {
        std::lock_guard lock(impl_->dispatchMutex);
        if (dispatcher.post && dispatcher.postAfter) {
            impl_->dispatcher = std::make_shared<const Dispatcher>(std::move(dispatcher));
        } else {
            impl_->dispatcher.reset();
        }
        impl_->wakePending = false;
        impl_->armedWake.reset();
    }
    impl_->requestWake();
    impl_->armTimerWake();
    impl_->loop->wake();
}

std::size_t MainQueue::drain() { return impl_->drain(); }

bool MainQueue::runUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + Clock::seconds(timeoutSeconds);
    for (;;) {
        impl_->drain();
        if (predicate()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        impl_->loop->wait(std::min(deadline, now + predicatePoll), nullptr);
    }
}

void MainQueue::run() {
    for (;;) {
        impl_->drain();
        if (impl_->quitRequested.exchange(false)) return;
        if (impl_->loop->wait(std::nullopt, [this] { return impl_->quitRequested.load(); }) ==
            detail::WorkLoop::WaitResult::closed) {
            return;
        }
    }
}

void MainQueue::quit() {
    impl_->quitRequested.store(true);
    impl_->loop->wake();
}

}  // namespace quillmere
