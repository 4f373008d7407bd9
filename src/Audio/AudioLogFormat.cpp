#include "Audio/AudioLogFormat.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quillmere::AudioLogFormat {

std::string number(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16) {
        return fmt::format("{:.1f}", value);
    }
    return fmt::format("{}", value);
}

}  // namespace quillmere::AudioLogFormat
