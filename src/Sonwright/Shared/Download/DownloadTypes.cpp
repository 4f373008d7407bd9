#include "Sonwright/Shared/Download/DownloadTypes.hpp"

#include "Core/WorkErrors.hpp"

#include <fmt/format.h>

#include <cmath>

namespace sonwright {

const DownloadConfig& DownloadConfig::defaultConfig() {
    static const DownloadConfig config{1800.0, 1'048'576, 120.0, 4};
    return config;
}

HTTPStatusError::HTTPStatusError(int statusCode)
    : std::runtime_error(fmt::format("The operation couldn't be completed. (HTTP error {}.)", statusCode)),
      statusCode_(statusCode) {}

std::string describeError(const std::exception_ptr& error) {
    return quillmere::describeException(error, "Unknown error");
}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.message_ = std::move(message);
    return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + describeError(underlying));
    e.path_ = std::move(path);
    e.underlying_ = std::move(underlying);
    return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                 " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.detail_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Kind::invalidArtifact,
                    "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    e.path_ = std::move(path);
    e.detail_ = std::move(reason);
    return e;
}

DownloadError DownloadError::stalled(std::string path, double window) {
    long long whole = std::isfinite(window) ? static_cast<long long>(std::trunc(window)) : 0;
    DownloadError e(Kind::stalled, fmt::format("Download of {} stalled (no meaningful progress for {}s); "
                                               "cancelled for retry.",
                                               path, whole));
    e.path_ = std::move(path);
    e.window_ = window;
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Kind::networkDisabled, "Sonwright offline mode: " + operation + " blocked");
    e.detail_ = std::move(operation);
    return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    std::string joined;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) joined += ", ";
        joined += missing[i];
    }
    DownloadError e(Kind::modelMissing, "Sonwright offline mode: required models missing for " + repo + ": " + joined);
    e.path_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

}  // namespace sonwright
