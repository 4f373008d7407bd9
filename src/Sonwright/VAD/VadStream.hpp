#pragma once

#include "Sonwright/VAD/VadState.hpp"

#include <cstdint>
#include <optional>

namespace sonwright {

// What the streaming detector carries from one chunk to the next.
struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;                     // inside speech
    std::optional<std::int64_t> tempEndSample;  // where the current run of silence was first seen
    std::int64_t processedSamples = 0;          // input samples consumed so far

    static VadStreamState initial() { return {}; }
    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    std::int64_t sampleIndex = 0;
    std::optional<double> time;  // seconds, when asked for

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace sonwright
