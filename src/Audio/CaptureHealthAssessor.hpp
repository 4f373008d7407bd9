#pragma once

#include "Core/Instant.hpp"

#include <optional>

namespace quillmere {

// Running totals, in seconds of audio, of what each channel's bounded stream took in, gave to
// processing and dropped because it was full. yielded − consumed − shed is what waits.
struct CaptureFlowTotals {
    double micYieldedSeconds = 0;
    double micConsumedSeconds = 0;
    double micShedSeconds = 0;
    double systemYieldedSeconds = 0;
    double systemConsumedSeconds = 0;
    double systemShedSeconds = 0;

    bool operator==(const CaptureFlowTotals&) const = default;
};

struct CaptureHealthReading {
    bool behind = false;
    // Audio shed by both channels so far, once it reaches half a second.
    std::optional<double> lostSeconds;

    bool operator==(const CaptureHealthReading&) const = default;
};

// Whether a recording's processing is behind its capture, with hysteresis: behind after every
// reading for 5 s saw a backlog of 2 s or more, normal again after every reading for 10 s saw
// 0.5 s or less. One assessor per recording, called repeatedly.
struct CaptureHealthAssessor {
    static constexpr double highMarkSeconds = 2.0;
    static constexpr double lowMarkSeconds = 0.5;
    static constexpr double behindAfterSeconds = 5.0;
    static constexpr double recoveredAfterSeconds = 10.0;
    static constexpr double reportedLossSeconds = 0.5;

    bool behind = false;
    std::optional<Instant> overSince;
    std::optional<Instant> underSince;

    CaptureHealthReading assess(const CaptureFlowTotals& totals, Instant now);
};

}  // namespace quillmere
