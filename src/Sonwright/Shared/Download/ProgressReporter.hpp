#pragma once

#include "Sonwright/Shared/Download/DownloadTypes.hpp"

#include <cstdint>

namespace sonwright {

// Overall download progress of a sequence of files, from the byte counts of the one in flight.
struct ProgressReporter {
    ProgressHandler handler;
    // The share of the whole job that downloading represents.
    double downloadPhaseWeight = 0.5;

    // Nothing without a handler. Otherwise a callback for one file's downloader that reports
    // weight × min(1, (baseBytes + written) ÷ totalBytes) (1 without files), phase
    // downloading(fileIndex, totalFiles); it reports nothing when totalBytes is below 1.
    BytesCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                    int totalFiles) const;
};

}  // namespace sonwright
