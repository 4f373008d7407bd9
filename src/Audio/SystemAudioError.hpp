#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillmere {

// Why a system-audio capture could not start; what() is the text shown or logged.
class SystemAudioError : public std::runtime_error {
public:
    enum class Kind {
        failedToCreateTap,
        failedToGetFormat,
        failedToCreateAggregateDevice,
        failedToInstallCallback,
        failedToStartDevice,
        permissionDenied,
        invalidAudioFormat,
    };

    static SystemAudioError failedToCreateTap(std::int32_t status);
    static SystemAudioError failedToGetFormat(std::int32_t status);
    static SystemAudioError failedToCreateAggregateDevice(std::int32_t status);
    static SystemAudioError failedToInstallCallback(std::int32_t status);
    static SystemAudioError failedToStartDevice(std::int32_t status);
    static SystemAudioError permissionDenied();
    static SystemAudioError invalidAudioFormat();

    Kind kind() const { return kind_; }
    // The audio server's status for the five status cases, else 0.
    std::int32_t status() const { return status_; }

private:
    SystemAudioError(Kind kind, std::int32_t status, const std::string& text)
        : std::runtime_error(text), kind_(kind), status_(status) {}
    Kind kind_;
    std::int32_t status_;
};

}  // namespace quillmere
