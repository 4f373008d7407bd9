#pragma once

#include "Sonwright/Shared/Download/ProgressReporter.hpp"

#include <cstdint>
#include <map>
#include <mutex>

namespace sonwright {

// Progress shared by the parallel transfers of one multi-file download. The counters and the
// handler call of every report are under one lock, so reported fractions never go backwards;
// the handler must be quick and must not call back into the same object.
class ConcurrentProgress {
public:
    // totalBytes 0 or less: no byte total, so progress moves only as files complete.
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, std::int64_t totalFiles);

    // Nothing without a handler; otherwise the byte callback for the file with that index.
    BytesCallback liveBytesCallback(int fileIndex);
    // A file finished: its bytes move from in flight to completed (a negative size counts as
    // 0). Reports and returns the new count of completed files.
    std::int64_t fileFinished(int fileIndex, std::int64_t size);

private:
    void emitLocked(std::int64_t finishedFiles);

    std::mutex mutex_;
    std::map<int, std::int64_t> inFlightBytes_;
    std::int64_t completedBytes_ = 0;
    std::int64_t completedFiles_ = 0;
    double maxFraction_ = 0;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    std::int64_t totalFiles_;
};

}  // namespace sonwright
