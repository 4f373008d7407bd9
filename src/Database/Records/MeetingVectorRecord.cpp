#include "Database/Records/MeetingVectorRecord.hpp"

#include "Core/EnumText.hpp"

namespace quillmere {

namespace {
constexpr EnumTextTable<MeetingVectorContentType, 7> kRaw{{
    {MeetingVectorContentType::semanticDescription, "semantic_description"},
    {MeetingVectorContentType::summary, "summary"},
    {MeetingVectorContentType::summaryParagraph, "summary_paragraph"},
    {MeetingVectorContentType::actionItems, "action_items"},
    {MeetingVectorContentType::actionItem, "action_item"},
    {MeetingVectorContentType::title, "title"},
    {MeetingVectorContentType::userNote, "user_note"},
}};
}  // namespace

const char* rawValue(MeetingVectorContentType type) { return enumText(kRaw, type).data(); }

std::optional<MeetingVectorContentType> meetingVectorContentType(const std::string& raw) {
    return enumFromText(kRaw, raw);
}

}  // namespace quillmere
