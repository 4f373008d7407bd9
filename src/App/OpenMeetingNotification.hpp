#pragma once

#include "Core/NotificationCenter.hpp"
#include "Core/Uuid.hpp"

#include <optional>

namespace quillmere::OpenMeetingNotification {

// "com.quillmere.menu.openMeeting": asks the application to show one meeting. The user
// information's "meetingId" holds the meeting's identifier as a typed value ({"uuid": text}),
// so that plain text under the key is not mistaken for one.
inline constexpr const char* name = "com.quillmere.menu.openMeeting";

inline nlohmann::json userInfo(const Uuid& meetingId) { return {{"meetingId", {{"uuid", meetingId.string()}}}}; }

inline std::optional<Uuid> meetingId(const Notification& notification) {
    const auto& info = notification.userInfo;
    if (!info.is_object() || !info.contains("meetingId")) return std::nullopt;
    const auto& value = info["meetingId"];
    if (!value.is_object() || !value.contains("uuid") || !value["uuid"].is_string()) return std::nullopt;
    return Uuid::parse(value["uuid"].get<std::string>());
}

}  // namespace quillmere::OpenMeetingNotification
