#pragma once

#include "Core/Instant.hpp"
#include "Core/Json.hpp"
#include "Models/ActionItem.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class JsonEncoder;

// The stored result of a meeting's AI summary. Its stored JSON never carries the action items
// (they have a table of their own); decoding keeps the summary when single items are bad.
struct MeetingSummary {
    std::int64_t version = 1;
    std::string summary;
    std::optional<std::string> overview;
    std::optional<std::vector<ActionItem>> actionItems;
    std::optional<std::vector<std::string>> semanticDescriptions;
    Instant generatedAt;
    std::optional<bool> transcriptRefined;
    std::optional<std::string> engine;
    std::optional<std::string> engineModel;

    friend bool operator==(const MeetingSummary&, const MeetingSummary&) = default;

    // Decodes stored text with the shared decoder; nothing on any failure, and nothing logged.
    static std::optional<MeetingSummary> fromJSON(std::string_view text);
    // Decoding from a JSON value; throws on a missing or mistyped required key.
    static MeetingSummary fromJson(const Json& j);

    // The one encoder every writer of the stored column uses (default settings).
    static const JsonEncoder& sharedEncoder();
    // Text for the stored column: this summary without its action items; nothing when encoding fails.
    std::optional<std::string> storedText() const;
};

void to_json(Json& j, const MeetingSummary& summary);

}  // namespace quillmere

namespace nlohmann {
template <>
struct adl_serializer<quillmere::MeetingSummary> {
    static quillmere::MeetingSummary from_json(const quillmere::Json& j) {
        return quillmere::MeetingSummary::fromJson(j);
    }
    static void to_json(quillmere::Json& j, const quillmere::MeetingSummary& s) { quillmere::to_json(j, s); }
};
}  // namespace nlohmann
