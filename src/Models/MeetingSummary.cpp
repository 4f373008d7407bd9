#include "Models/MeetingSummary.hpp"

#include "Core/JsonEncoder.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

namespace quillmere {

namespace {

std::string describe(const JsonDecodingError& e) {
    const char* kind = "dataCorrupted";
    switch (e.kind()) {
    case JsonDecodingError::Kind::keyNotFound:
        kind = "keyNotFound";
        break;
    case JsonDecodingError::Kind::typeMismatch:
        kind = "typeMismatch";
        break;
    case JsonDecodingError::Kind::valueNotFound:
        kind = "valueNotFound";
        break;
    case JsonDecodingError::Kind::dataCorrupted:
        break;
    }
    if (e.key().empty()) return fmt::format("{}: {}", kind, e.what());
    return fmt::format("{}(\"{}\"): {}", kind, e.key(), e.what());
}

// One element of a stored action-item list: the item, or why it would not decode.
struct LenientlyDecodedActionItem {
    std::optional<ActionItem> item;
    std::optional<std::string> failure;

    static LenientlyDecodedActionItem decode(const Json& element) {
        try {
            return {ActionItem::fromJson(element), std::nullopt};
        } catch (const JsonDecodingError& e) {
            return {std::nullopt, describe(e)};
        } catch (const std::exception& e) {
            return {std::nullopt, std::string(e.what())};
        }
    }
};

std::optional<std::vector<ActionItem>> decodeActionItemsLeniently(const Json& j) {
    auto it = j.find("actionItems");
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "actionItems", "expected an array");
    }
    std::vector<ActionItem> kept;
    std::optional<std::string> firstFailure;
    for (const auto& element : *it) {
        auto decoded = LenientlyDecodedActionItem::decode(element);
        if (decoded.item) {
            kept.push_back(std::move(*decoded.item));
        } else if (!firstFailure) {
            firstFailure = decoded.failure;
        }
    }
    const std::size_t total = it->size();
    if (kept.size() < total) {
        const std::size_t dropped = total - kept.size();
        Log::refine().warning(
            [&] {
                return fmt::format(
                    "MeetingSummary decode: dropped {} of {} action item(s) that would not decode; first: {}", dropped,
                    total, firstFailure.value_or("unknown"));
            },
            true);
    }
    return kept;
}

}  // namespace

MeetingSummary MeetingSummary::fromJson(const Json& j) {
    if (!j.is_object()) throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, "", "expected an object");
    MeetingSummary s;
    s.version = requiredField<std::int64_t>(j, "version");
    s.summary = requiredField<std::string>(j, "summary");
    s.overview = optionalField<std::string>(j, "overview");
    s.semanticDescriptions = optionalField<std::vector<std::string>>(j, "semanticDescriptions");
    s.generatedAt = requiredField<Instant>(j, "generatedAt");
    s.transcriptRefined = optionalField<bool>(j, "transcriptRefined");
    s.engine = optionalField<std::string>(j, "engine");
    s.engineModel = optionalField<std::string>(j, "engineModel");
    // Last, so a summary that fails on another key never logs about its items.
    s.actionItems = decodeActionItemsLeniently(j);
    return s;
}

std::optional<MeetingSummary> MeetingSummary::fromJSON(std::string_view text) {
    auto parsed = tryParseJson(text);
    if (!parsed) return std::nullopt;
    try {
        return fromJson(*parsed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const JsonEncoder& MeetingSummary::sharedEncoder() {
    static const JsonEncoder encoder;
    return encoder;
}

std::optional<std::string> MeetingSummary::storedText() const {
    MeetingSummary copy = *this;
    copy.actionItems.reset();
    try {
        return sharedEncoder().encode(Json(copy));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void to_json(Json& j, const MeetingSummary& s) {
    j = Json::object();
    j["version"] = s.version;
    j["summary"] = s.summary;
    setIfPresent(j, "overview", s.overview);
    setIfPresent(j, "actionItems", s.actionItems);
    setIfPresent(j, "semanticDescriptions", s.semanticDescriptions);
    j["generatedAt"] = s.generatedAt;
    setIfPresent(j, "transcriptRefined", s.transcriptRefined);
    setIfPresent(j, "engine", s.engine);
    setIfPresent(j, "engineModel", s.engineModel);
}

}  // namespace quillmere
