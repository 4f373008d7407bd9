#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonwright {

// Failures of downloading, checking and loading a transducer model set. what() is the
// user-facing description.
class AsrModelsError : public std::runtime_error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string fileName, std::filesystem::path location) {
        AsrModelsError e(Kind::modelNotFound, "ASR model '" + fileName + "' not found at: " + location.string());
        e.message_ = std::move(fileName);
        e.location_ = std::move(location);
        return e;
    }
    static AsrModelsError downloadFailed(std::string message) {
        return withMessage(Kind::downloadFailed, "Failed to download ASR models: ", std::move(message));
    }
    static AsrModelsError loadingFailed(std::string message) {
        return withMessage(Kind::loadingFailed, "Failed to load ASR models: ", std::move(message));
    }
    static AsrModelsError modelCompilationFailed(std::string message) {
        AsrModelsError e = withMessage(Kind::modelCompilationFailed, "Failed to compile ASR models: ", message);
        return AsrModelsError(e, std::string(e.what()) + ". Try deleting the models and re-downloading.");
    }

    Kind kind() const { return kind_; }
    // The message of downloadFailed, loadingFailed and modelCompilationFailed; the file name of modelNotFound.
    const std::string& message() const { return message_; }
    const std::filesystem::path& location() const { return location_; }

private:
    AsrModelsError(Kind kind, std::string description) : std::runtime_error(std::move(description)), kind_(kind) {}
    AsrModelsError(const AsrModelsError& other, std::string description)
        : std::runtime_error(std::move(description)), kind_(other.kind_), message_(other.message_),
          location_(other.location_) {}
    static AsrModelsError withMessage(Kind kind, const std::string& prefix, std::string message) {
        AsrModelsError e(kind, prefix + message);
        e.message_ = std::move(message);
        return e;
    }

    Kind kind_;
    std::string message_;
    std::filesystem::path location_;
};

}  // namespace sonwright
