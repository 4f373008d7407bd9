#pragma once

#include <cstdint>

namespace quillmere {

// One decoded token of the streaming recognizer; one encoder frame is 0.08 s.
struct StreamingToken {
    std::int64_t tokenId = 0;
    int frameIndex = 0;
    float confidence = 0;
    int decoderFrame = 0;

    bool operator==(const StreamingToken&) const = default;
};

}  // namespace quillmere
