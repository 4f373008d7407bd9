#pragma once

#include <cstdint>
#include <string>

namespace quillmere {

// One recognised token with its timing, as the speech engine reports it: a token that begins a
// word starts with "▁" or a space; times are seconds on the channel's timeline. (The engine's
// own type takes this one's place when it lands.)
struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

}  // namespace quillmere
