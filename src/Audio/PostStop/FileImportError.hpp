#pragma once

#include <stdexcept>
#include <string>

namespace quillmere {

// The failures of importing and diarizing a finished recording, as the meeting's post-stop
// diarization tells them apart: only `noSpeechDetected` means "nothing to diarize" rather than a
// failure.
class FileImportError : public std::runtime_error {
public:
    enum class Kind { tooShort, processingFailed, noAudioTrack, noSpeechDetected, modelsNotReady };

    static FileImportError noSpeechDetected() { return {Kind::noSpeechDetected, "No speech detected in audio"}; }
    static FileImportError processingFailed(const std::string& message) {
        return {Kind::processingFailed, "Processing failed: " + message};
    }

    Kind kind() const noexcept { return kind_; }

private:
    FileImportError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

}  // namespace quillmere
