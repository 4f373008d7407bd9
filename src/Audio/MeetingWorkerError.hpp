#pragma once

#include "Models/MeetingAudioSource.hpp"

#include <stdexcept>
#include <string>

namespace quillmere {

// Why a meeting worker failed; what() is the description the user sees.
class MeetingWorkerError : public std::runtime_error {
public:
    enum class Kind {
        processingFailed,
        voiceProcessingFailed,
        modelLoadingFailed,
        asrWorkerNotInitialized,
        asrProcessingFailed,
        wavFileCreationFailed,
        workerDeallocated,
        modelsNotReady,
        modelLoadingTimeout,
    };

    static MeetingWorkerError processingFailed(const std::string& message);
    // `underlyingDescription` is the failed echo cancellation's own description.
    static MeetingWorkerError voiceProcessingFailed(const std::string& underlyingDescription);
    static MeetingWorkerError modelLoadingFailed(const std::string& message);
    static MeetingWorkerError asrWorkerNotInitialized(MeetingAudioSource source);
    static MeetingWorkerError asrProcessingFailed(MeetingAudioSource source, const std::string& message);
    static MeetingWorkerError wavFileCreationFailed();
    static MeetingWorkerError workerDeallocated();
    static MeetingWorkerError modelsNotReady();
    static MeetingWorkerError modelLoadingTimeout();

    Kind kind() const noexcept { return kind_; }
    // The message, or the underlying description, the error carries (empty for the cases without).
    const std::string& message() const noexcept { return message_; }
    // The channel of the two channel cases.
    MeetingAudioSource source() const noexcept { return source_; }
    std::string errorDescription() const { return what(); }

private:
    MeetingWorkerError(Kind kind, const std::string& description, std::string message, MeetingAudioSource source);

    Kind kind_;
    std::string message_;
    MeetingAudioSource source_;
};

}  // namespace quillmere
