#pragma once

#include "Core/Uuid.hpp"

#include <string>

namespace quillmere {

// Restricts a meeting search to one speaker profile.
struct SpeakerScope {
    Uuid profileId;
    std::string displayName;
    bool operator==(const SpeakerScope&) const = default;
};

}  // namespace quillmere
