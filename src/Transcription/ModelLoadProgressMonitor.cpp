#include "Transcription/ModelLoadProgressMonitor.hpp"

#include <chrono>

namespace quillmere {

namespace {

double secondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

ModelLoadProgressMonitor::ModelLoadProgressMonitor(const Clock& clock)
    : clock_(clock), lastProgressAt_(clock.now()), startedAt_(lastProgressAt_) {}

void ModelLoadProgressMonitor::noteProgress() {
    const auto now = clock_.now();
    std::lock_guard lock(lock_);
    lastProgressAt_ = now;
}

double ModelLoadProgressMonitor::secondsSinceProgress() const {
    std::lock_guard lock(lock_);
    return secondsBetween(lastProgressAt_, clock_.now());
}

double ModelLoadProgressMonitor::secondsSinceStart() const { return secondsBetween(startedAt_, clock_.now()); }

}  // namespace quillmere
