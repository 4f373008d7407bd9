#pragma once

#include "Audio/MicDeviceSwitchEvent.hpp"
#include "Audio/TokenTiming.hpp"

#include <vector>

namespace quillmere {

// Seconds on one channel's timeline. Lists of them are taken as they come: unsorted, overlapping,
// or with start after end.
struct TimeInterval {
    double start = 0;
    double end = 0;
    bool operator==(const TimeInterval&) const = default;
};

// The spans the post-stop filters removed, and the settle windows after microphone device
// switches, as the channel's diarization receives them.
struct MeetingIntervals {
    MeetingIntervals() = delete;

    // Sorted by start (equal starts keep their order); an interval that starts within `gapMerge`
    // of the last one's end extends it.
    static std::vector<TimeInterval> coalesceIntervals(std::vector<TimeInterval> intervals, double gapMerge);

    // The spans of the tokens of `before` whose start time no token of `after` has, merged with a
    // 0.5 s gap; nothing when `after` is not shorter.
    static std::vector<TimeInterval> droppedTokenIntervals(const std::vector<TokenTiming>& before,
                                                           const std::vector<TokenTiming>& after);

    // [max(t - preRoll, 0), t + settle] around each switch, overlapping or touching windows joined.
    static std::vector<TimeInterval> deviceSwitchSettleIntervals(const std::vector<MicDeviceSwitchEvent>& events,
                                                                 double preRoll, double settle);
};

}  // namespace quillmere
