#include "Sonwright/Shared/Download/RetryPolicy.hpp"

#include "Platform/Http/HttpClient.hpp"

#include <atomic>
#include <set>

namespace sonwright {

namespace RetryPolicy {

namespace {
std::atomic<double> scale{1.0};
}

void setBackoffScaleForTesting(double s) { scale.store(s); }
double backoffScale() { return scale.load(); }

bool isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const quillmere::http::HttpError& e) {
        using Kind = quillmere::http::HttpError::Kind;
        switch (e.kind()) {
        case Kind::timedOut:
        case Kind::cannotConnectToHost:
        case Kind::cannotFindHost:
        case Kind::networkConnectionLost:
        case Kind::dnsLookupFailed:
        case Kind::secureConnectionFailed:
        case Kind::resourceUnavailable:
            return true;
        default:
            return false;
        }
    } catch (const DownloadError& e) {
        switch (e.kind()) {
        case DownloadError::Kind::rateLimited:
        case DownloadError::Kind::stalled:
        case DownloadError::Kind::invalidArtifact:
            return true;
        case DownloadError::Kind::downloadFailed:
            try {
                if (e.underlying()) std::rethrow_exception(e.underlying());
            } catch (const HTTPStatusError& status) {
                return status.statusCode() >= 500 && status.statusCode() <= 599;
            } catch (...) {}
            return false;
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    // Each error is visited once; a chain cannot be longer than this in practice.
    for (int depth = 0; current && depth < 64; ++depth) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const CancellationError&) {
            return true;
        } catch (const quillmere::http::HttpError& e) {
            return e.kind() == quillmere::http::HttpError::Kind::cancelled;
        } catch (const DownloadError& e) {
            next = e.underlying();
        } catch (const RetryAfterHint& e) {
            next = e.underlying();
        } catch (...) {
            return false;
        }
        if (next == current) return false;
        current = next;
    }
    return false;
}

}  // namespace RetryPolicy

BytesCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                                  int totalFiles) const {
    if (!handler) return nullptr;
    auto h = handler;
    double weight = downloadPhaseWeight;
    return [h, weight, baseBytes, totalBytes, fileIndex, totalFiles](std::int64_t written, std::int64_t) {
        if (totalBytes <= 0) return;
        double u = totalFiles < 1
                       ? 1.0
                       : std::min(1.0, static_cast<double>(baseBytes + written) / static_cast<double>(totalBytes));
        h(DownloadProgress{weight * u, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

void ConcurrentProgress::emitLocked(int finishedFiles) {
    double g;
    if (totalFiles_ <= 0) {
        g = 1.0;
    } else if (totalBytes_ <= 0) {
        g = static_cast<double>(finishedFiles) / totalFiles_;
    } else {
        std::int64_t inFlight = 0;
        for (const auto& [_, bytes] : inFlightBytes_) inFlight += bytes;
        g = std::min(1.0, static_cast<double>(completedBytes_ + inFlight) / static_cast<double>(totalBytes_));
    }
    maxFraction_ = std::max(maxFraction_, reporter_.downloadPhaseWeight * g);
    if (reporter_.handler) {
        reporter_.handler(DownloadProgress{maxFraction_, DownloadPhase::downloading(finishedFiles, totalFiles_)});
    }
}

BytesCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    return [this, fileIndex](std::int64_t written, std::int64_t) {
        if (totalBytes_ <= 0) return;
        std::lock_guard lock(mutex_);
        inFlightBytes_[fileIndex] = written;
        emitLocked(completedFiles_);
    };
}

int ConcurrentProgress::fileFinished(int fileIndex, std::int64_t size) {
    std::lock_guard lock(mutex_);
    inFlightBytes_.erase(fileIndex);
    completedBytes_ += std::max<std::int64_t>(0, size);
    completedFiles_ += 1;
    emitLocked(completedFiles_);
    return completedFiles_;
}

}  // namespace sonwright
