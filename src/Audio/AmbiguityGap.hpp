#pragma once

#include "Audio/StreamingToken.hpp"

#include <cstdint>
#include <vector>

namespace quillmere {

// A stretch of global frames where two overlapping windows disagreed, with the reading the
// merger did not keep; seam repair may decode the stretch again and choose between them.
struct AmbiguityGap {
    std::int64_t frameStart = 0;
    std::int64_t frameEnd = 0;
    std::vector<StreamingToken> altTokens;

    bool operator==(const AmbiguityGap&) const = default;
};

}  // namespace quillmere
