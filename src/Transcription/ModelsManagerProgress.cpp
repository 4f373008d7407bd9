#include "Transcription/ModelsManagerProgress.hpp"

#include "Core/MainQueue.hpp"

#include <algorithm>
#include <chrono>

namespace quillmere {

ModelsManagerProgress::ModelsManagerProgress(MainQueue& mainQueue) : mainQueue_(mainQueue) {
    phase = ModelsLoadPhase::notStarted();
}

void ModelsManagerProgress::startTracking() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    updateTimer_.cancel();
    startTime_ = mainQueue_.clock().now();
    progress = 0.0;
    // The handle is a member: the timer dies with this object, so a tick never outlives it.
    updateTimer_ = mainQueue_.scheduleRepeating(tickInterval, [this] { tick(); });
}

void ModelsManagerProgress::tick() {
    if (!startTime_) return;
    const double elapsed = std::chrono::duration<double>(mainQueue_.clock().now() - *startTime_).count();
    progress = std::min(elapsed / totalDuration, maxProgress);
}

void ModelsManagerProgress::complete() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    finish(1.0);
}

void ModelsManagerProgress::reset() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    finish(0.0);
}

void ModelsManagerProgress::finish(double endValue) {
    updateTimer_.cancel();
    startTime_.reset();
    progress = endValue;
}

}  // namespace quillmere
