#pragma once

#include <stdexcept>
#include <string>

namespace quillmere {

// A recording permission that is missing; thrown by the gate in front of a meeting.
class PermissionError : public std::runtime_error {
public:
    enum class Kind { microphoneDenied, accessibilityDenied, systemAudioDenied };

    explicit PermissionError(Kind kind);

    Kind kind() const { return kind_; }
    const std::string& recoverySuggestion() const { return recoverySuggestion_; }

    static std::string descriptionFor(Kind kind);
    static std::string recoverySuggestionFor(Kind kind);

    bool operator==(const PermissionError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
    std::string recoverySuggestion_;
};

}  // namespace quillmere
