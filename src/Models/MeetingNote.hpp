#pragma once

#include "Core/Instant.hpp"
#include "Core/Json.hpp"
#include "Core/Uuid.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace quillmere {

// A fact the user asked to record about a meeting.
struct MeetingNote {
    Uuid id;
    std::string cleanedInput;
    std::vector<std::string> extractedTerms;
    Instant authoredAt;

    friend bool operator==(const MeetingNote&, const MeetingNote&) = default;
};

void to_json(Json& j, const MeetingNote& note);
void from_json(const Json& j, MeetingNote& note);

}  // namespace quillmere

template <>
struct std::hash<quillmere::MeetingNote> {
    std::size_t operator()(const quillmere::MeetingNote& note) const noexcept;
};
