#pragma once

#include "Core/Clock.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"
#include "Utilities/AsyncSerialGate.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace quillmere {

// The one decoder of a streaming worker is used by one decode at a time: live windows, previews,
// the final chunk, seam repairs and endpoint passes take turns, first come first served, under one
// of three waiting policies:
// - unlimited (live windows and re-decodes): waits until the gate is free;
// - display budget (previews on screen): gives up after the budget with AsyncSerialGate::TimedOut,
//   which the preview path reads as "skip this preview";
// - bounded (the final chunk): gives up after 5 s, or after `finalizeProcessingWaitSeconds` (60 s)
//   for workers that decode in a pump, with StreamingAsrError "Timeout acquiring decoder gate for
//   final chunk", so a decode that never returns cannot hold a stream's end forever.
// Every wait also ends at once with CancellationError when its stop token is triggered: stopping a
// worker releases every decode still waiting for its decoder.
class DecoderGate {
public:
    // Holds the gate from a normal return of `acquireDecoderGate` and hands it on (exactly once)
    // when released or destroyed. A wait that threw leaves nothing to release.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

        bool holds() const { return gate_ != nullptr; }
        void release();

    private:
        friend class DecoderGate;
        explicit Lease(AsyncSerialGate* gate) : gate_(gate) {}
        AsyncSerialGate* gate_ = nullptr;
    };

    DecoderGate(sonwright::AudioSource source, bool deferDecodeOnFeed, std::shared_ptr<Clock> clock = Clock::steady());
    DecoderGate(const DecoderGate&) = delete;
    DecoderGate& operator=(const DecoderGate&) = delete;

    // The bounded wait of a worker that decodes on feed.
    static constexpr double boundedWaitSeconds = 5.0;

    // Waits under the policy the arguments choose: `bounded` (any budget is then ignored), a display
    // `displayBudget` in seconds, or neither (unlimited). Throws StreamingAsrError (bounded time-out),
    // AsyncSerialGate::TimedOut (display budget spent) or CancellationError (stopped while waiting).
    [[nodiscard]] Lease acquireDecoderGate(bool bounded, std::optional<double> displayBudget,
                                           const std::stop_token& stop = {});

    // Logs an acquisition that took long: at or above 1000 ms a warning, above 1 ms a debug line.
    void logGateWaitIfSlow(Clock::TimePoint since) const;

    AsyncSerialGate& decoderGate() { return gate_; }
    const Clock& clock() const { return *clock_; }

private:
    double millisecondsSince(Clock::TimePoint since) const;

    sonwright::AudioSource source_;
    bool deferDecodeOnFeed_;
    std::shared_ptr<Clock> clock_;
    AsyncSerialGate gate_;
};

}  // namespace quillmere
