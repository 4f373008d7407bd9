#pragma once

#include <string>
#include <utility>

namespace quillmere {

// Whether the application can record, in one value: the recognition models warming, downloading
// (with the loading fraction), ready or failed, a missing permission, or the meeting recorder's
// error. Two states are equal when their kinds and values are (fractions compared exactly).
class ReadinessState {
public:
    enum class Kind { warming, downloading, ready, modelFailed, permissionMissing, meetingError };
    enum class PermissionIssue { microphoneDenied, systemAudioDenied };

    ReadinessState() = default;
    static ReadinessState warming() { return ReadinessState(Kind::warming); }
    static ReadinessState downloading(double progress) {
        ReadinessState s(Kind::downloading);
        s.progress_ = progress;
        return s;
    }
    static ReadinessState ready() { return ReadinessState(Kind::ready); }
    static ReadinessState modelFailed(std::string text) { return withText(Kind::modelFailed, std::move(text)); }
    static ReadinessState permissionMissing(PermissionIssue issue) {
        ReadinessState s(Kind::permissionMissing);
        s.issue_ = issue;
        return s;
    }
    static ReadinessState meetingError(std::string text) { return withText(Kind::meetingError, std::move(text)); }

    Kind kind() const { return kind_; }
    double progress() const { return progress_; }               // downloading
    const std::string& text() const { return text_; }           // modelFailed, meetingError
    PermissionIssue permissionIssue() const { return issue_; }  // permissionMissing

    friend bool operator==(const ReadinessState&, const ReadinessState&) = default;

private:
    explicit ReadinessState(Kind kind) : kind_(kind) {}
    static ReadinessState withText(Kind kind, std::string text) {
        ReadinessState s(kind);
        s.text_ = std::move(text);
        return s;
    }

    Kind kind_ = Kind::warming;
    double progress_ = 0;
    std::string text_;
    PermissionIssue issue_ = PermissionIssue::microphoneDenied;
};

}  // namespace quillmere
