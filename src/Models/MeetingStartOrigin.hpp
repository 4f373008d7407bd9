#pragma once

#include "Models/RawValueEnum.hpp"

namespace quillmere {

// How a meeting's recording was started.
enum class MeetingStartOrigin { manual, notifyConfirmed, automatic };

template <>
struct RawValues<MeetingStartOrigin> {
    static constexpr std::array<std::pair<MeetingStartOrigin, std::string_view>, 3> table{{
        {MeetingStartOrigin::manual, "manual"},
        {MeetingStartOrigin::notifyConfirmed, "notify_confirmed"},
        {MeetingStartOrigin::automatic, "automatic"},
    }};
};

}  // namespace quillmere
