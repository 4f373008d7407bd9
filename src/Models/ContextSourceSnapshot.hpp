#pragma once

#include "Core/Json.hpp"
#include "Models/RawValueEnum.hpp"

#include <string>

namespace quillmere {

enum class ContextSourceType { url, file, text, meetingPrep, userContext };

template <>
struct RawValues<ContextSourceType> {
    static constexpr std::array<std::pair<ContextSourceType, std::string_view>, 5> table{{
        {ContextSourceType::url, "url"},
        {ContextSourceType::file, "file"},
        {ContextSourceType::text, "text"},
        {ContextSourceType::meetingPrep, "meetingPrep"},
        {ContextSourceType::userContext, "userContext"},
    }};
};

// A context source attached to a meeting, as the meeting keeps it.
struct ContextSourceSnapshot {
    std::string title;
    std::string uri;
    ContextSourceType sourceType = ContextSourceType::text;

    friend bool operator==(const ContextSourceSnapshot&, const ContextSourceSnapshot&) = default;
};

inline void to_json(Json& j, const ContextSourceSnapshot& s) {
    j = Json::object();
    j["title"] = s.title;
    j["uri"] = s.uri;
    j["sourceType"] = s.sourceType;
}

inline void from_json(const Json& j, ContextSourceSnapshot& s) {
    s.title = requiredField<std::string>(j, "title");
    s.uri = requiredField<std::string>(j, "uri");
    s.sourceType = requiredField<ContextSourceType>(j, "sourceType");
}

}  // namespace quillmere
