#pragma once

#include <cstddef>
#include <functional>
#include <memory>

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

    void submit(std::function<void()> work);

    std::size_t threadCount() const;
    std::size_t idleThreadCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillmere
