#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::runtime {

namespace {

struct Job {
    const std::function<void(std::int64_t, std::int64_t)>* body = nullptr;
    std::int64_t count = 0;
    std::int64_t chunkSize = 0;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    std::exception_ptr error;
    std::mutex errorMutex;

    // Runs chunks until none is left; true when this call finished the last one.
    bool work() {
        bool finishedLast = false;
        while (true) {
            const auto chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks) break;
            const auto begin = chunk * chunkSize;
            const auto end = std::min(count, begin + chunkSize);
            try {
                (*body)(begin, end);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) finishedLast = true;
        }
        return finishedLast;
    }
};

} // namespace

struct ThreadPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Job>> queue;
    std::vector<std::thread> threads;
    bool stopping = false;

    void run() {
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping && queue.empty()) return;
                job = queue.front();
                if (job->next.load(std::memory_order_relaxed) >= job->chunks) {
                    queue.pop_front();
                    continue;
                }
            }
            if (job->work()) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }
};

ThreadPool::ThreadPool(int workers) : impl_(std::make_unique<Impl>()) {
    for (int i = 0; i < workers; ++i) impl_->threads.emplace_back([this] { impl_->run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    for (auto& t : impl_->threads) t.join();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool(std::max(0, hardwareThreads() - 1));
    return pool;
}

int ThreadPool::workerCount() const noexcept { return static_cast<int>(impl_->threads.size()); }

int hardwareThreads() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

void ThreadPool::parallelFor(std::int64_t count, int maxThreads, std::int64_t grain,
                             const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t parts = std::min<std::int64_t>({static_cast<std::int64_t>(maxThreads),
                                                       (count + grain - 1) / grain,
                                                       static_cast<std::int64_t>(workerCount()) + 1});
    if (parts <= 1) {
        body(0, count);
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->chunkSize = (count + parts - 1) / parts;
    job->chunks = (count + job->chunkSize - 1) / job->chunkSize;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queue.push_back(job);
    }
    // Only as many workers as there are chunks beyond the caller's own.
    for (std::int64_t i = 1; i < job->chunks; ++i) impl_->wake.notify_one();
    job->work();
    {
        std::unique_lock lock(impl_->mutex);
        impl_->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) >= job->chunks; });
        auto it = std::find(impl_->queue.begin(), impl_->queue.end(), job);
        if (it != impl_->queue.end()) impl_->queue.erase(it);
    }
    if (job->error) std::rethrow_exception(job->error);
}

} // namespace quillmere::runtime
