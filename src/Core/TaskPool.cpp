#include "Core/TaskPool.hpp"

#include "Core/Clock.hpp"
#include "Core/WorkErrors.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace quillmere {

struct TaskPool::State {
    std::mutex mutex;
    std::condition_variable workCv;
    std::condition_variable exitCv;
    struct Job {
        std::function<void()> work;
        std::source_location postedAt;
    };
    std::deque<Job> jobs;
    Clock::Duration idleTimeout{};
    std::size_t threads = 0;
    // Threads waiting for work that no submission has claimed yet.
    std::size_t idle = 0;
    // Claims on idle threads not yet picked up.
    std::size_t wakeTokens = 0;
    bool stopping = false;

    static void worker(const std::shared_ptr<State>& self) {
        pthread_setname_np(pthread_self(), "quillmere.task");
        std::unique_lock lock(self->mutex);
        for (;;) {
            while (!self->jobs.empty()) {
                auto job = std::move(self->jobs.front());
                self->jobs.pop_front();
                lock.unlock();
                try {
                    job.work();
                } catch (...) {
                    reportUncaughtWork("app.quillmere.task", std::current_exception(), job.postedAt);
                }
                job.work = nullptr;
                lock.lock();
            }
            if (self->stopping) break;
            ++self->idle;
            const bool woken =
                self->workCv.wait_for(lock, self->idleTimeout, [&] { return self->wakeTokens > 0 || self->stopping; });
            if (self->wakeTokens > 0) {
                // The submitter already took us off the idle count.
                --self->wakeTokens;
                continue;
            }
            --self->idle;
            if (!woken || self->stopping) break;
        }
        --self->threads;
        self->exitCv.notify_all();
    }
};

TaskPool& TaskPool::shared() {
    // Never destroyed: detached work may still run while the process exits.
    static TaskPool* pool = new TaskPool();
    return *pool;
}

TaskPool::TaskPool(double idleTimeoutSeconds) : state_(std::make_shared<State>()) {
    state_->idleTimeout = Clock::seconds(idleTimeoutSeconds);
}

TaskPool::~TaskPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->workCv.notify_all();
    state_->exitCv.wait(lock, [&] { return state_->threads == 0; });
}

void TaskPool::submit(std::function<void()> work, const std::source_location& postedAt) {
    std::unique_lock lock(state_->mutex);
    state_->jobs.push_back(State::Job{std::move(work), postedAt});
    if (state_->idle > 0) {
        --state_->idle;
        ++state_->wakeTokens;
        lock.unlock();
        state_->workCv.notify_one();
        return;
    }
    ++state_->threads;
    try {
        std::thread([state = state_] { State::worker(state); }).detach();
    } catch (...) {
        --state_->threads;
        state_->jobs.pop_back();
        throw;
    }
}

std::size_t TaskPool::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t TaskPool::idleThreadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->idle;
}

}  // namespace quillmere
