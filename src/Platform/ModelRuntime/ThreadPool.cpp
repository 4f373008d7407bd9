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

// One parallelFor call. It lives on the caller's stack: the caller takes it off the queue and
// waits until no worker is inside it before returning.
struct Job {
    ThreadPool::RangeBody body;
    std::int64_t count = 0;
    std::int64_t chunkSize = 0;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    int active = 0;  // workers inside work(); guarded by the pool's mutex
    std::exception_ptr error;
    std::mutex errorMutex;

    explicit Job(ThreadPool::RangeBody b) : body(b) {}

    void work() {
        while (true) {
            const auto chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks) break;
            const auto begin = chunk * chunkSize;
            const auto end = std::min(count, begin + chunkSize);
            try {
                body(begin, end);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    }
};

}  // namespace

struct ThreadPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<Job*> queue;
    std::vector<std::thread> threads;
    bool stopping = false;

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            Job* job = queue.front();
            if (job->next.load(std::memory_order_relaxed) >= job->chunks) {
                queue.pop_front();
                continue;
            }
            ++job->active;
            lock.unlock();
            job->work();
            lock.lock();
            --job->active;
            finished.notify_all();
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

void ThreadPool::parallelFor(std::int64_t count, int maxThreads, std::int64_t grain, RangeBody body) {
    if (count <= 0) return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t parts =
        std::min<std::int64_t>({static_cast<std::int64_t>(maxThreads), (count + grain - 1) / grain,
                                static_cast<std::int64_t>(workerCount()) + 1});
    if (parts <= 1) {
        body(0, count);
        return;
    }
    Job job(body);
    job.count = count;
    job.chunkSize = (count + parts - 1) / parts;
    job.chunks = (count + job.chunkSize - 1) / job.chunkSize;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queue.push_back(&job);
    }
    // Only as many workers as there are chunks beyond the caller's own.
    for (std::int64_t i = 1; i < job.chunks; ++i) impl_->wake.notify_one();
    job.work();
    {
        std::unique_lock lock(impl_->mutex);
        auto it = std::find(impl_->queue.begin(), impl_->queue.end(), &job);
        if (it != impl_->queue.end()) impl_->queue.erase(it);
        impl_->finished.wait(lock,
                             [&] { return job.active == 0 && job.done.load(std::memory_order_acquire) >= job.chunks; });
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quillmere::runtime
