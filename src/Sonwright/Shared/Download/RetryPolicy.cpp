#include "Sonwright/Shared/Download/RetryPolicy.hpp"

#include "Platform/Http/HttpClient.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

namespace sonwright {

namespace RetryPolicy {

namespace {
std::atomic<double> scale{1.0};

// The error an exception carries through std::throw_with_nested, if any.
std::exception_ptr nestedOf(const std::exception& error) {
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) return nested->nested_ptr();
    return nullptr;
}
}  // namespace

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
    std::vector<std::exception_ptr> visited;
    std::exception_ptr current = error;
    while (current) {
        if (std::find(visited.begin(), visited.end(), current) != visited.end()) return false;
        visited.push_back(current);
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const CancellationError&) {
            return true;
        } catch (const quillmere::http::HttpError& e) {
            if (e.kind() == quillmere::http::HttpError::Kind::cancelled) return true;
            next = nestedOf(e);
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::operation_canceled) return true;
            next = nestedOf(e);
        } catch (const DownloadError& e) {
            next = e.underlying() ? e.underlying() : nestedOf(e);
        } catch (const RetryAfterHint& e) {
            next = e.underlying();
        } catch (const std::exception& e) {
            next = nestedOf(e);
        } catch (...) {
            return false;
        }
        current = next;
    }
    return false;
}

}  // namespace RetryPolicy

}  // namespace sonwright
