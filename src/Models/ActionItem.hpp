#pragma once

#include "Core/Json.hpp"
#include "Core/Uuid.hpp"
#include "Models/RawValueEnum.hpp"

#include <optional>
#include <string>

namespace quillmere {

// One action item of a meeting. Decoding is tolerant: only a non-object, a missing or
// non-text `task`, or a present field of the wrong JSON type fails; everything else is repaired.
struct ActionItem {
    enum class ItemType { task, event };
    enum class Confidence { firm, tentative };

    Uuid id = Uuid::random();
    std::optional<Uuid> ownerMeetingSpeakerId;
    std::optional<std::string> owner;
    std::string task;
    std::optional<std::string> due;
    std::optional<std::string> dueDescription;
    std::optional<std::string> dueTimezone;
    ItemType type = ItemType::task;
    Confidence confidence = Confidence::firm;

    friend bool operator==(const ActionItem&, const ActionItem&) = default;

    // Task-line renderings used by the note exports; their owner is the action-items subsystem.
    std::string taskLine(const std::optional<std::string>& ownerLink) const;
    std::optional<std::string> compactDueText() const;
    std::string obsidianTaskMarkdown(const std::optional<std::string>& ownerLink) const;
    std::string logseqTaskMarkdown(const std::optional<std::string>& ownerLink) const;

    static ActionItem fromJson(const Json& j);
};

template <>
struct RawValues<ActionItem::ItemType> {
    static constexpr std::array<std::pair<ActionItem::ItemType, std::string_view>, 2> table{{
        {ActionItem::ItemType::task, "task"},
        {ActionItem::ItemType::event, "event"},
    }};
};

template <>
struct RawValues<ActionItem::Confidence> {
    static constexpr std::array<std::pair<ActionItem::Confidence, std::string_view>, 2> table{{
        {ActionItem::Confidence::firm, "firm"},
        {ActionItem::Confidence::tentative, "tentative"},
    }};
};

void to_json(Json& j, const ActionItem& item);

}  // namespace quillmere

namespace nlohmann {
template <>
struct adl_serializer<quillmere::ActionItem> {
    static quillmere::ActionItem from_json(const quillmere::Json& j) { return quillmere::ActionItem::fromJson(j); }
    static void to_json(quillmere::Json& j, const quillmere::ActionItem& item) { quillmere::to_json(j, item); }
};
}  // namespace nlohmann
