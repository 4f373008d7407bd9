#pragma once

#include "Audio/RefRealignConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// A lag between the microphone's and the reference's energy envelopes, in hops, with its
// Pearson correlation. A positive lag means the microphone at hop t echoes the reference at t - lag.
struct LagEstimate {
    std::int32_t lag = 0;
    float corr = 0.0f;
    bool operator==(const LagEstimate&) const = default;
};

// What the live detector asks of its owner after an estimate.
struct RefRealignAction {
    enum class Kind { none, realign };
    Kind kind = Kind::none;
    std::int32_t jumpHops = 0;  // new lag minus the rounded anchor; positive: the echo comes later

    static RefRealignAction none() { return {}; }
    static RefRealignAction realign(std::int32_t hops) { return {Kind::realign, hops}; }
    bool operator==(const RefRealignAction&) const = default;
};

// Follows the echo lag of a live stream from one RMS value per hop of each side, settles an
// anchor from agreeing estimates, and reports a confirmed jump away from it (a splice in the
// reference). Owned by one streaming canceller and used on its queue.
struct RefSpliceDetector {
    // Values appended at the back and consumed from the front; compacted lazily.
    struct EnvDeque {
        std::vector<float> buffer;
        std::size_t head = 0;

        std::size_t count() const { return buffer.size() - head; }
        std::span<const float> live() const { return {buffer.data() + head, count()}; }
        void append(float value) { buffer.push_back(value); }
        void dropFirst(std::size_t n);
        void clear() {
            buffer.clear();
            head = 0;
        }
    };

    RefRealignConfig cfg;
    EnvDeque envMic, envRef;
    std::int64_t capacity = 0;
    std::optional<float> anchorHops;
    std::vector<std::int32_t> seedEstimates;
    std::optional<std::int32_t> pendingJumpHops;
    std::int32_t pendingEvalAge = 0;
    std::int32_t cooldownRemaining = 0;
    std::int32_t hopsSinceEval = 0;
    std::vector<float> micWinScratch;

    explicit RefSpliceDetector(const RefRealignConfig& config);

    void push(float micRms, float refRms);
    // The envelope lag over the newest `capacity` hops, or none before they are there.
    std::optional<LagEstimate> bestLag();
    RefRealignAction processEstimate(const std::optional<LagEstimate>& estimate);
};

}  // namespace quillmere
