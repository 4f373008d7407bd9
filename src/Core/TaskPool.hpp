#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>

namespace quillmere {

// An elastic thread pool: work goes to an idle thread when there is one and to a new thread
// otherwise, so work that blocks on other work never starves it. Threads idle for longer than
// the idle timeout exit.
class TaskPool {
public:
    static TaskPool& shared();

    explicit TaskPool(double idleTimeoutSeconds = 10.0);
    // Waits until all submitted work ran and every thread exited.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // An error escaping the work is reported with where it was submitted.
    void submit(std::function<void()> work, const std::source_location& postedAt = std::source_location::current());

    std::size_t threadCount() const;
    std::size_t idleThreadCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillmere
