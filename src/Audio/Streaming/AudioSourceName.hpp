#pragma once

#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <string_view>

namespace quillmere {

// The channel's case name, "microphone" or "system": the {source} tag of the worker's log lines.
constexpr std::string_view audioSourceName(sonwright::AudioSource source) {
    return source == sonwright::AudioSource::microphone ? "microphone" : "system";
}

}  // namespace quillmere
