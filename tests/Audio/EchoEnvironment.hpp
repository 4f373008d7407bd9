#pragma once

#include "Audio/EnvironmentSnapshot.hpp"

#include <string>
#include <unordered_map>

namespace quillmere::testing {

// An environment of exactly these variables.
inline EnvironmentSnapshot env(std::unordered_map<std::string, std::string> values) {
    return EnvironmentSnapshot(std::move(values));
}

}  // namespace quillmere::testing
