#include "Database/Records/MeetingVectorRecord.hpp"

#include <array>

namespace quillmere {

namespace {
constexpr std::array<const char*, 7> kRaw{"semantic_description", "summary", "summary_paragraph", "action_items",
                                          "action_item",          "title",   "user_note"};
}

const char* rawValue(MeetingVectorContentType type) { return kRaw[static_cast<std::size_t>(type)]; }

std::optional<MeetingVectorContentType> meetingVectorContentType(const std::string& raw) {
    for (std::size_t i = 0; i < kRaw.size(); ++i) {
        if (raw == kRaw[i]) return static_cast<MeetingVectorContentType>(i);
    }
    return std::nullopt;
}

}  // namespace quillmere
