#pragma once

#include "Core/Json.hpp"

#include <string>

namespace quillmere {

// One summary point gathered live during a meeting.
struct LiveSummaryPoint {
    std::string text;
    bool superseded = false;

    friend bool operator==(const LiveSummaryPoint&, const LiveSummaryPoint&) = default;
};

inline void to_json(Json& j, const LiveSummaryPoint& p) {
    j = Json::object();
    j["text"] = p.text;
    j["superseded"] = p.superseded;
}

inline void from_json(const Json& j, LiveSummaryPoint& p) {
    p.text = requiredField<std::string>(j, "text");
    p.superseded = requiredField<bool>(j, "superseded");
}

}  // namespace quillmere
