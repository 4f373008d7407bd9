#pragma once

#include "Core/Instant.hpp"
#include "Core/Json.hpp"
#include "Core/Uuid.hpp"
#include "Models/RawValueEnum.hpp"

#include <optional>
#include <string>

namespace quillmere {

// A flagged moment of a meeting.
struct MeetingFlag {
    enum class Source { hotkey, button, manual };

    Uuid id;
    double offsetSeconds = 0;
    std::optional<Uuid> segmentID;
    Instant createdAt;
    Source source = Source::manual;
    std::optional<std::string> label;
    std::optional<std::string> quote;

    friend bool operator==(const MeetingFlag&, const MeetingFlag&) = default;

    static MeetingFlag fromJson(const Json& j);
};

template <>
struct RawValues<MeetingFlag::Source> {
    static constexpr std::array<std::pair<MeetingFlag::Source, std::string_view>, 3> table{{
        {MeetingFlag::Source::hotkey, "hotkey"},
        {MeetingFlag::Source::button, "button"},
        {MeetingFlag::Source::manual, "manual"},
    }};
};

void to_json(Json& j, const MeetingFlag& flag);

}  // namespace quillmere

namespace nlohmann {
template <>
struct adl_serializer<quillmere::MeetingFlag> {
    static quillmere::MeetingFlag from_json(const quillmere::Json& j) { return quillmere::MeetingFlag::fromJson(j); }
    static void to_json(quillmere::Json& j, const quillmere::MeetingFlag& f) { quillmere::to_json(j, f); }
};
}  // namespace nlohmann
