#pragma once

#include "Core/Instant.hpp"
#include "Core/Json.hpp"
#include "Core/Uuid.hpp"
#include "Models/SpeakerNameSource.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace quillmere {

// One speaker as identified within one meeting; segments point at it by `id`.
struct MeetingSpeaker {
    Uuid id;
    Uuid meetingId;
    std::string displayName;
    std::optional<Uuid> globalSpeakerId;
    std::string originalSpeakerId;
    std::optional<SpeakerNameSource> nameSource;
    Instant createdAt;
    Instant updatedAt;

    friend bool operator==(const MeetingSpeaker&, const MeetingSpeaker&) = default;
};

void to_json(Json& j, const MeetingSpeaker& speaker);
MeetingSpeaker meetingSpeakerFromJson(const Json& j);

}  // namespace quillmere

template <>
struct std::hash<quillmere::MeetingSpeaker> {
    std::size_t operator()(const quillmere::MeetingSpeaker& speaker) const noexcept;
};

namespace nlohmann {
template <>
struct adl_serializer<quillmere::MeetingSpeaker> {
    static quillmere::MeetingSpeaker from_json(const quillmere::Json& j) {
        return quillmere::meetingSpeakerFromJson(j);
    }
    static void to_json(quillmere::Json& j, const quillmere::MeetingSpeaker& s) { quillmere::to_json(j, s); }
};
}  // namespace nlohmann
