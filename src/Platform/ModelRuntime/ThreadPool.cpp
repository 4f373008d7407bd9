#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::runtime {

namespace {

// How long an idle worker keeps looking for work before it sleeps, and how long a caller spins
// for its last chunks before it waits. Kernels follow one another within microseconds, so a
// worker that spins this long catches the next call without the cost of a wake-up, and a
// pool left idle sleeps almost at once.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Spins until `done()` holds or kSpin passes; says which.
template <class Done>
bool spinUntil(Done&& done) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (true) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

// One parallelFor call. It lives on the caller's stack: the caller takes it off the queue and
// waits until no worker is inside it before returning.
struct Job {
    ThreadPool::RangeBody body;
    std::int64_t count = 0;
    std::int64_t chunkSize = 0;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    std::atomic<int> active{0};  // workers inside work(); raised only under the queue's mutex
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
    bool finished() const {
        return done.load(std::memory_order_acquire) >= chunks && active.load(std::memory_order_acquire) == 0;
    }
};

}  // namespace

// Workers and callers sleep on futex words (atomic wait), never on a condition variable: a
// pool's wake-ups are frequent and many, and each sleeper announces itself before it checks
// its word one last time, so a waker skips the system call when nobody sleeps.
struct ThreadPool::Impl {
    std::mutex mutex;  // guards the queue
    std::deque<Job*> queue;
    std::vector<std::thread> threads;
    // Raised whenever a job is queued (and at shutdown); idle workers watch it.
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<int> sleepers{0};
    // Raised whenever the last worker leaves a job; callers waiting for their job watch it.
    std::atomic<std::uint32_t> departures{0};
    std::atomic<int> waiters{0};
    std::atomic<bool> stopping{false};

    // A queued job with chunks left, entered; null when there is none.
    Job* take() {
        std::lock_guard lock(mutex);
        while (!queue.empty()) {
            Job* job = queue.front();
            if (job->next.load(std::memory_order_relaxed) < job->chunks) {
                job->active.fetch_add(1, std::memory_order_acq_rel);
                return job;
            }
            queue.pop_front();
        }
        return nullptr;
    }

    void leave(Job* job) {
        // The decrement is the last touch of the job: its caller may return as soon as it lands.
        if (job->active.fetch_sub(1) == 1) {
            departures.fetch_add(1);
            if (waiters.load() > 0) departures.notify_all();
        }
    }

    void announce() {
        epoch.fetch_add(1);
        if (sleepers.load() > 0) epoch.notify_all();
    }

    void run() {
        while (!stopping.load()) {
            const auto seen = epoch.load();
            if (Job* job = take()) {
                job->work();
                leave(job);
                continue;
            }
            if (spinUntil([&] { return epoch.load(std::memory_order_relaxed) != seen; })) continue;
            sleepers.fetch_add(1);
            epoch.wait(seen);
            sleepers.fetch_sub(1);
        }
    }

    void waitFor(const Job& job) {
        if (spinUntil([&] { return job.finished(); })) return;
        waiters.fetch_add(1);
        while (true) {
            const auto seen = departures.load();
            if (job.finished()) break;
            departures.wait(seen);
        }
        waiters.fetch_sub(1);
    }
};

ThreadPool::ThreadPool(int workers) : impl_(std::make_unique<Impl>()) {
    for (int i = 0; i < workers; ++i) impl_->threads.emplace_back([this] { impl_->run(); });
}

ThreadPool::~ThreadPool() {
    impl_->stopping = true;
    impl_->epoch.fetch_add(1);
    impl_->epoch.notify_all();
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
    // Spinning workers see the new epoch at once; sleeping ones are released together.
    impl_->announce();
    job.work();
    {
        std::lock_guard lock(impl_->mutex);
        auto it = std::find(impl_->queue.begin(), impl_->queue.end(), &job);
        if (it != impl_->queue.end()) impl_->queue.erase(it);
    }
    // No worker can enter the job now; wait for those inside it to finish their chunks.
    impl_->waitFor(job);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quillmere::runtime
