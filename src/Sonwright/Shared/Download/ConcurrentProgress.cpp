#include "Sonwright/Shared/Download/ConcurrentProgress.hpp"

#include <algorithm>

namespace sonwright {

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, std::int64_t totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

void ConcurrentProgress::emitLocked(std::int64_t finishedFiles) {
    double fraction;
    if (totalFiles_ < 1) {
        fraction = 1.0;
    } else if (totalBytes_ >= 1) {
        std::int64_t inFlight = 0;
        for (const auto& [_, bytes] : inFlightBytes_) inFlight += bytes;
        fraction = static_cast<double>(completedBytes_ + inFlight) / static_cast<double>(totalBytes_);
    } else {
        fraction = static_cast<double>(finishedFiles) / static_cast<double>(totalFiles_);
    }
    maxFraction_ = std::max(maxFraction_, reporter_.downloadPhaseWeight * std::min(1.0, fraction));
    if (reporter_.handler) {
        reporter_.handler(DownloadProgress{
            maxFraction_, DownloadPhase::downloading(static_cast<int>(finishedFiles), static_cast<int>(totalFiles_))});
    }
}

BytesCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    if (!reporter_.handler) return nullptr;
    return [this, fileIndex](std::int64_t written, std::int64_t) {
        if (totalBytes_ <= 0) return;
        std::lock_guard lock(mutex_);
        inFlightBytes_[fileIndex] = written;
        emitLocked(completedFiles_);
    };
}

std::int64_t ConcurrentProgress::fileFinished(int fileIndex, std::int64_t size) {
    std::lock_guard lock(mutex_);
    inFlightBytes_.erase(fileIndex);
    completedBytes_ += std::max<std::int64_t>(0, size);
    completedFiles_ += 1;
    emitLocked(completedFiles_);
    return completedFiles_;
}

}  // namespace sonwright
