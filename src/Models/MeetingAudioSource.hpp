#pragma once

#include "Models/RawValueEnum.hpp"

namespace quillmere {

// The channel a segment or chunk was heard on.
enum class MeetingAudioSource { microphone, system, both };

template <>
struct RawValues<MeetingAudioSource> {
    static constexpr std::array<std::pair<MeetingAudioSource, std::string_view>, 3> table{{
        {MeetingAudioSource::microphone, "mic"},
        {MeetingAudioSource::system, "sys"},
        {MeetingAudioSource::both, "both"},
    }};
};

}  // namespace quillmere
