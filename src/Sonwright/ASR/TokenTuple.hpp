#pragma once

#include <cstdint>
#include <vector>

namespace sonwright {

// The unit of chunked decoding: a token with its global encoder frame, confidence and duration.
struct TokenTuple {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;  // encoder frame from the start of the recording
    float confidence = 0;
    std::int64_t duration = 0;  // frames

    bool operator==(const TokenTuple&) const = default;
};

using TokenList = std::vector<TokenTuple>;

}  // namespace sonwright
