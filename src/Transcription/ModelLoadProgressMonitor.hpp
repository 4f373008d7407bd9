#pragma once

#include "Core/Clock.hpp"

#include <mutex>

namespace quillmere {

// The progress clock of one readiness wait: when it began and when it last saw progress. The
// wait's progress observer, its echo-cancellation heartbeat and its watchdog share it from
// different threads.
class ModelLoadProgressMonitor {
public:
    explicit ModelLoadProgressMonitor(const Clock& clock);

    // Progress seen now.
    void noteProgress();
    double secondsSinceProgress() const;
    double secondsSinceStart() const;

private:
    const Clock& clock_;
    mutable std::mutex lock_;
    Clock::TimePoint lastProgressAt_;
    const Clock::TimePoint startedAt_;
};

}  // namespace quillmere
