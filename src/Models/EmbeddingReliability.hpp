#pragma once

#include "Models/RawValueEnum.hpp"

namespace quillmere::EmbeddingReliability {

// Why a segment's embedding evidence may be unreliable.
enum class Reason { shortDuration, nearNoise, dropout, clipping, bleed, overlap, deviceSwitch, lowContent };

}  // namespace quillmere::EmbeddingReliability

namespace quillmere {

template <>
struct RawValues<EmbeddingReliability::Reason> {
    using R = EmbeddingReliability::Reason;
    static constexpr std::array<std::pair<R, std::string_view>, 8> table{{
        {R::shortDuration, "shortDuration"},
        {R::nearNoise, "nearNoise"},
        {R::dropout, "dropout"},
        {R::clipping, "clipping"},
        {R::bleed, "bleed"},
        {R::overlap, "overlap"},
        {R::deviceSwitch, "deviceSwitch"},
        {R::lowContent, "lowContent"},
    }};
};

}  // namespace quillmere
