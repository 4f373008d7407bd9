#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonwright {

// Failures of recognition. what() is the user-facing description.
class ASRError : public std::runtime_error {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const { return kind_; }
    // The payload text of the cases that carry one (empty otherwise).
    const std::string& message() const { return message_; }
    const std::filesystem::path& url() const { return url_; }
    const std::exception_ptr& underlying() const { return underlying_; }

private:
    ASRError(Kind kind, std::string description) : std::runtime_error(std::move(description)), kind_(kind) {}

    Kind kind_;
    std::string message_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
};

}  // namespace sonwright
