#include "Sonwright/Shared/Download/ProgressReporter.hpp"

#include <algorithm>

namespace sonwright {

BytesCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                                  int totalFiles) const {
    if (!handler) return nullptr;
    return [h = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex,
            totalFiles](std::int64_t written, std::int64_t) {
        if (totalBytes < 1) return;
        const double fraction =
            totalFiles < 1 ? 1.0
                           : std::min(1.0, static_cast<double>(baseBytes + written) / static_cast<double>(totalBytes));
        h(DownloadProgress{weight * fraction, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

}  // namespace sonwright
