#include "Sonwright/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright {

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    const VadResult result = processChunk(chunk, state.modelState);
    const float p = result.probability;

    const auto n = static_cast<std::int64_t>(chunk.size());
    const std::int64_t end = state.processedSamples + n;
    const float positive = config.effectivePositiveThreshold(config_.defaultThreshold);
    const float negative = config.effectiveNegativeThreshold(config_.defaultThreshold);
    const std::int64_t pad = truncatedSamples(config.speechPadding, sampleRate);
    const std::int64_t minSilence = truncatedSamples(config.minSilenceDuration, sampleRate);

    VadStreamResult out;
    out.state = state;
    out.probability = p;
    VadStreamState& next = out.state;
    std::optional<std::int64_t> eventSample;
    VadStreamEvent::Kind kind = VadStreamEvent::Kind::speechStart;

    // A probability that is not a number is neither speech nor silence.
    if (p >= positive) {
        next.tempEndSample.reset();
        if (!next.triggered) {
            next.triggered = true;
            eventSample = std::max<std::int64_t>(0, end - pad - n);
        }
    } else if (p < negative && next.triggered) {
        if (!next.tempEndSample) next.tempEndSample = end;
        if (end - *next.tempEndSample >= minSilence) {
            kind = VadStreamEvent::Kind::speechEnd;
            eventSample = std::max<std::int64_t>(0, *next.tempEndSample + pad - n);
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }

    if (eventSample) {
        VadStreamEvent event{kind, *eventSample, std::nullopt};
        if (returnSeconds) {
            // std::round rounds halves away from zero.
            const double scale = std::pow(10.0, timeResolution);
            event.time = std::round(static_cast<double>(*eventSample) / sampleRate * scale) / scale;
        }
        out.event = event;
    }
    next.modelState = result.outputState;
    next.processedSamples = end;
    return out;
}

}  // namespace sonwright
