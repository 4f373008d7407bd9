#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quillmere::runtime {

// A small fixed pool of worker threads for data-parallel kernels. Several callers may use it at
// once; each parallelFor waits only for its own chunks, and the calling thread works too.
class ThreadPool {
public:
    explicit ThreadPool(int workers);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool, one worker per hardware thread minus the caller's.
    static ThreadPool& shared();
    int workerCount() const noexcept;

    // Runs body(begin, end) over [0, count) split into at most `maxThreads` contiguous chunks of
    // at least `grain` items. maxThreads <= 1 (or a small count) runs inline on the caller.
    void parallelFor(std::int64_t count, int maxThreads, std::int64_t grain,
                     const std::function<void(std::int64_t, std::int64_t)>& body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How many threads the process has (at least 1).
int hardwareThreads() noexcept;

// Per-call compute settings handed to every kernel: the thread budget of the caller. A model
// loaded for one core runs everything on the caller's thread.
struct Compute {
    int threads = 1;
    ThreadPool* pool = nullptr;  // null: the shared pool

    static Compute singleThread() { return Compute{1, nullptr}; }
    static Compute allCores() { return Compute{hardwareThreads(), nullptr}; }

    template <class Body> void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) const {
        if (threads <= 1 || count <= grain) {
            if (count > 0) body(std::int64_t{0}, count);
            return;
        }
        (pool ? *pool : ThreadPool::shared()).parallelFor(count, threads, grain, body);
    }
};

} // namespace quillmere::runtime
