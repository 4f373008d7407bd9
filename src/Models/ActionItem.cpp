#include "Models/ActionItem.hpp"

#include "Core/Text.hpp"
#include "Models/NotBuiltYetError.hpp"
#include "Utilities/DevLogger.hpp"

#include <mutex>
#include <set>

namespace quillmere {

namespace {

// An unrecognised type or confidence word is warned about once per distinct value per run.
void warnUnrecognisedOnce(const char* field, const std::string& value) {
    static std::mutex lock;
    static std::set<std::string> seen;
    {
        std::lock_guard guard(lock);
        if (!seen.insert(std::string(field) + ":" + value).second) return;
    }
    Log::refine().warning([&] {
        return std::string("ActionItem decode: unrecognised ") + field + " \"" + value + "\"; using the default";
    });
}

template <class E>
E caseInsensitiveEnum(const Json& j, const char* key, E fallback) {
    auto word = optionalField<std::string>(j, key);
    if (!word) return fallback;
    const std::string lowered = text::lowercased(*word);
    if (auto value = fromRawValue<E>(lowered)) return *value;
    warnUnrecognisedOnce(key, *word);
    return fallback;
}

bool isPlaceholderOwner(const std::string& owner) {
    const std::string trimmed = text::lowercased(text::trimmed(owner));
    return trimmed.empty() || trimmed == "null" || trimmed == "unassigned" || owner.find('|') != std::string::npos;
}

}  // namespace

ActionItem ActionItem::fromJson(const Json& j) {
    if (!j.is_object()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "", "expected an object");
    ActionItem item;
    // Identifiers written by a model may be missing or malformed; a fresh one keeps the item.
    auto idText = optionalField<std::string>(j, "id");
    item.id = idText ? Uuid::parse(*idText).value_or(Uuid::random()) : Uuid::random();
    if (auto owner = optionalField<std::string>(j, "ownerMeetingSpeakerId")) {
        item.ownerMeetingSpeakerId = Uuid::parse(*owner);
    }
    if (auto owner = optionalField<std::string>(j, "owner"); owner && !isPlaceholderOwner(*owner)) {
        item.owner = owner;
    }
    item.task = requiredField<std::string>(j, "task");
    item.due = optionalField<std::string>(j, "due");
    item.dueDescription = optionalField<std::string>(j, "dueDescription");
    item.dueTimezone = optionalField<std::string>(j, "dueTimezone");
    item.type = caseInsensitiveEnum(j, "type", ItemType::task);
    item.confidence = caseInsensitiveEnum(j, "confidence", Confidence::firm);
    return item;
}

void to_json(Json& j, const ActionItem& item) {
    j = Json::object();
    j["id"] = item.id;
    setIfPresent(j, "ownerMeetingSpeakerId", item.ownerMeetingSpeakerId);
    setIfPresent(j, "owner", item.owner);
    j["task"] = item.task;
    setIfPresent(j, "due", item.due);
    setIfPresent(j, "dueDescription", item.dueDescription);
    setIfPresent(j, "dueTimezone", item.dueTimezone);
    j["type"] = item.type;
    j["confidence"] = item.confidence;
}

std::string ActionItem::taskLine(const std::optional<std::string>&) const {
    throw NotBuiltYetError("ActionItem.taskLine(ownerLink:)");
}

std::optional<std::string> ActionItem::compactDueText() const { throw NotBuiltYetError("ActionItem.compactDueText"); }

std::string ActionItem::obsidianTaskMarkdown(const std::optional<std::string>&) const {
    throw NotBuiltYetError("ActionItem.obsidianTaskMarkdown(ownerLink:)");
}

std::string ActionItem::logseqTaskMarkdown(const std::optional<std::string>&) const {
    throw NotBuiltYetError("ActionItem.logseqTaskMarkdown(ownerLink:)");
}

}  // namespace quillmere
