#pragma once

#include "Models/RawValueEnum.hpp"

namespace quillmere {

// The role of a segment in the conversation.
enum class UtteranceType { substantialTurn, backchannel, continuationTail, continuationHead, fragment };

template <>
struct RawValues<UtteranceType> {
    static constexpr std::array<std::pair<UtteranceType, std::string_view>, 5> table{{
        {UtteranceType::substantialTurn, "substantialTurn"},
        {UtteranceType::backchannel, "backchannel"},
        {UtteranceType::continuationTail, "continuationTail"},
        {UtteranceType::continuationHead, "continuationHead"},
        {UtteranceType::fragment, "fragment"},
    }};
};

}  // namespace quillmere
