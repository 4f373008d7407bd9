#pragma once

#include "Core/Instant.hpp"
#include "Core/Uuid.hpp"
#include "Models/RawValueEnum.hpp"

#include <optional>
#include <string>

namespace quillmere {

// What a dictation did with its text: inserted it, or applied it as an instruction to the
// selected text.
enum class RecordingIntent { append, transform };

template <>
struct RawValues<RecordingIntent> {
    static constexpr std::array<std::pair<RecordingIntent, std::string_view>, 2> table{{
        {RecordingIntent::append, "append"},
        {RecordingIntent::transform, "transform"},
    }};
};

// One entry of the dictation history: what was heard, what was inserted or why it failed.
struct TranscriptionEntry {
    Uuid id;
    Instant timestamp;
    std::string rawText;
    std::optional<std::string> refinedText;
    RecordingIntent intent = RecordingIntent::append;
    std::optional<std::string> selectedText;
    std::optional<std::string> errorReason;

    friend bool operator==(const TranscriptionEntry&, const TranscriptionEntry&) = default;
};

}  // namespace quillmere
