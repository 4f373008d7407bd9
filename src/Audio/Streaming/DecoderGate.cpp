#include "Audio/Streaming/DecoderGate.hpp"

#include "Audio/Streaming/AudioSourceName.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

DecoderGate::Lease& DecoderGate::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
}

void DecoderGate::Lease::release() {
    if (auto* gate = std::exchange(gate_, nullptr)) gate->signal();
}

DecoderGate::DecoderGate(sonwright::AudioSource source, bool deferDecodeOnFeed, std::shared_ptr<Clock> clock)
    : source_(source), deferDecodeOnFeed_(deferDecodeOnFeed), clock_(std::move(clock)), gate_(clock_) {}

double DecoderGate::millisecondsSince(Clock::TimePoint since) const {
    return std::chrono::duration<double, std::milli>(clock_->now() - since).count();
}

DecoderGate::Lease DecoderGate::acquireDecoderGate(bool bounded, std::optional<double> displayBudget,
                                                   const std::stop_token& stop) {
    if (bounded) {
        const double limit =
            deferDecodeOnFeed_ ? StreamingAsrConstants::finalizeProcessingWaitSeconds() : boundedWaitSeconds;
        try {
            gate_.wait(limit, stop);
        } catch (const AsyncSerialGate::TimedOut&) {
            Log::asr().error(fmt::format("⚠️  [processChunk:{}] decoder gate not acquired within {:.1f}s for final "
                                         "chunk — salvaging committed tokens",
                                         audioSourceName(source_), limit));
            throw StreamingAsrError::processingFailed("Timeout acquiring decoder gate for final chunk");
        }
        return Lease(&gate_);
    }
    if (!displayBudget) {
        gate_.wait(stop);
        return Lease(&gate_);
    }
    const Clock::TimePoint start = clock_->now();
    try {
        gate_.wait(*displayBudget, stop);
    } catch (const AsyncSerialGate::TimedOut&) {
        const double ms = millisecondsSince(start);
        const std::string line = fmt::format(
            "⏱️  [processChunk:{}] decoderGate wait={:.1f}ms BUDGET-EXPIRED (display lane gave up at its "
            "{:.1f}s budget; the contention lasted at least this long) — this preview is skipped, the "
            "render holds",
            audioSourceName(source_), ms, *displayBudget);
        if (ms >= 1000) {
            Log::asr().warning(line, true);
        } else {
            Log::asr().debug(line);
        }
        throw AsyncSerialGate::TimedOut();
    }
    return Lease(&gate_);
}

void DecoderGate::logGateWaitIfSlow(Clock::TimePoint since) const {
    const double ms = millisecondsSince(since);
    if (ms <= 1) return;
    auto line = [&] {
        return fmt::format("⏱️  [processChunk:{}] decoderGate wait={:.1f}ms", audioSourceName(source_), ms);
    };
    if (ms >= 1000) {
        Log::asr().warning(line(), true);
    } else {
        Log::asr().debug(line);
    }
}

}  // namespace quillmere
