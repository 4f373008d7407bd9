#pragma once

#include "Core/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace quillmere {

// One decoded subword token on the encoder-frame grid of its channel (frame 0 is the channel's
// first sample; one frame is 1,280 samples, 0.08 s). `decoderFrame` keeps the token's own frame
// when its time stamp was moved away from it, and is absent when the two coincide.
struct StreamingToken {
    std::int64_t tokenId = 0;
    std::int64_t frameIndex = 0;
    float confidence = 0;
    std::optional<std::int64_t> decoderFrame;

    // The factor is fixed at 0.08 s whatever the streaming geometry says.
    double timeSeconds() const { return static_cast<double>(frameIndex) * 0.08; }
    // The last frame the token can be said to occupy.
    std::int64_t latestFrame() const { return decoderFrame && *decoderFrame > frameIndex ? *decoderFrame : frameIndex; }
    // Both frames moved by `delta`; an absent decoder frame stays absent.
    StreamingToken shifted(std::int64_t delta) const;

    // The decoder frame takes no part: tokens that differ only there are equal. A confidence
    // that is not a number makes a token unequal even to itself.
    friend bool operator==(const StreamingToken& a, const StreamingToken& b) {
        return a.tokenId == b.tokenId && a.frameIndex == b.frameIndex && a.confidence == b.confidence;
    }
};

// Keys "tokenId", "frameIndex", "confidence" and, only when present, "decoderFrame". Reading
// throws JsonDecodingError when a required key is missing or of the wrong type.
void to_json(Json& j, const StreamingToken& token);
void from_json(const Json& j, StreamingToken& token);

// Tokens have no hash; sets and maps of tokens are keyed by id and frame alone.
struct TokenIdentity {
    std::int64_t tokenId = 0;
    std::int64_t frameIndex = 0;

    TokenIdentity() = default;
    TokenIdentity(std::int64_t tokenId, std::int64_t frameIndex) : tokenId(tokenId), frameIndex(frameIndex) {}
    explicit TokenIdentity(const StreamingToken& token) : tokenId(token.tokenId), frameIndex(token.frameIndex) {}

    bool operator==(const TokenIdentity&) const = default;
};

}  // namespace quillmere

template <>
struct std::hash<quillmere::TokenIdentity> {
    std::size_t operator()(const quillmere::TokenIdentity& identity) const noexcept {
        // Fed id first, then frame.
        std::size_t seed = std::hash<std::int64_t>{}(identity.tokenId);
        seed ^= std::hash<std::int64_t>{}(identity.frameIndex) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};
