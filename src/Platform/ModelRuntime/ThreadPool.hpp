#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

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

    // A non-owning reference to a callable taking (begin, end); nothing is allocated.
    class RangeBody {
    public:
        // The callable must outlive the parallelFor call (a temporary argument does).
        template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeBody>>>
        RangeBody(F&& f)
            : object_(const_cast<void*>(static_cast<const void*>(&f))),
              call_([](void* o, std::int64_t b, std::int64_t e) {
                  (*static_cast<std::remove_reference_t<F>*>(o))(b, e);
              }) {}
        void operator()(std::int64_t begin, std::int64_t end) const { call_(object_, begin, end); }

    private:
        void* object_;
        void (*call_)(void*, std::int64_t, std::int64_t);
    };

    // Runs body(begin, end) over [0, count) split into at most `maxThreads` contiguous chunks of
    // at least `grain` items. maxThreads <= 1 (or a small count) runs inline on the caller.
    // Nothing is allocated per call. An exception from a chunk is rethrown to the caller.
    void parallelFor(std::int64_t count, int maxThreads, std::int64_t grain, RangeBody body);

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

    template <class Body>
    void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) const {
        if (threads <= 1 || count <= grain) {
            if (count > 0) body(std::int64_t{0}, count);
            return;
        }
        (pool ? *pool : ThreadPool::shared()).parallelFor(count, threads, grain, ThreadPool::RangeBody(body));
    }
};

}  // namespace quillmere::runtime
