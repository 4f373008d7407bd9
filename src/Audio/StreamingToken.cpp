#include "Audio/StreamingToken.hpp"

namespace quillmere {

StreamingToken StreamingToken::shifted(std::int64_t delta) const {
    StreamingToken copy = *this;
    copy.frameIndex += delta;
    if (copy.decoderFrame) *copy.decoderFrame += delta;
    return copy;
}

void to_json(Json& j, const StreamingToken& token) {
    j = Json::object();
    j["tokenId"] = token.tokenId;
    j["frameIndex"] = token.frameIndex;
    j["confidence"] = floatForJson(token.confidence);
    setIfPresent(j, "decoderFrame", token.decoderFrame);
}

void from_json(const Json& j, StreamingToken& token) {
    token.tokenId = requiredField<std::int64_t>(j, "tokenId");
    token.frameIndex = requiredField<std::int64_t>(j, "frameIndex");
    token.confidence = requiredField<float>(j, "confidence");
    token.decoderFrame = optionalField<std::int64_t>(j, "decoderFrame");
}

}  // namespace quillmere
