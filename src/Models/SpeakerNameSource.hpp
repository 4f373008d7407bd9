#pragma once

#include "Models/RawValueEnum.hpp"

namespace quillmere {

// Where a meeting speaker's display name came from. A `userTyped` name was typed by a person
// and no automatic step may overwrite it.
enum class SpeakerNameSource { diarizer, mintedContact, llm, voiceProfile, userTyped };

template <>
struct RawValues<SpeakerNameSource> {
    static constexpr std::array<std::pair<SpeakerNameSource, std::string_view>, 5> table{{
        {SpeakerNameSource::diarizer, "diarizer"},
        {SpeakerNameSource::mintedContact, "mintedContact"},
        {SpeakerNameSource::llm, "llm"},
        {SpeakerNameSource::voiceProfile, "voiceProfile"},
        {SpeakerNameSource::userTyped, "userTyped"},
    }};
};

}  // namespace quillmere
