#pragma once

#include "Core/Instant.hpp"
#include "Core/Uuid.hpp"
#include "Models/RawValueEnum.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// Text captured from another application or a transcript, kept so instructions can refer to it.
struct Selection {
    enum class CaptureSource { manualSelection, textTranscription, meetingSegment };

    Uuid id;
    Instant timestamp;
    std::string title;
    std::string text;
    std::string contentHash;
    std::optional<std::string> sourceApp;
    std::optional<std::string> windowTitle;
    CaptureSource captureSource = CaptureSource::manualSelection;
    std::optional<std::string> generatedTitle;
    std::optional<Instant> titleGeneratedAt;
    bool isFollowUpContext = false;

    // SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits; the same text always
    // gives the same hash, which is how a capture finds an earlier copy of itself.
    static std::string generateHash(std::string_view text);

    friend bool operator==(const Selection&, const Selection&) = default;
};

template <>
struct RawValues<Selection::CaptureSource> {
    static constexpr std::array<std::pair<Selection::CaptureSource, std::string_view>, 3> table{{
        {Selection::CaptureSource::manualSelection, "manualSelection"},
        {Selection::CaptureSource::textTranscription, "textTranscription"},
        {Selection::CaptureSource::meetingSegment, "meetingSegment"},
    }};
};

}  // namespace quillmere
