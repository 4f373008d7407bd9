#pragma once

#include "Audio/StreamingTunables.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillmere {

// Every number of the streaming recognizer: the geometry of its windows on the encoder-frame grid
// (16,000 samples per second; an encoder frame is 8 mel frames of 160 samples, 1,280 samples or
// 0.08 s) and its tunables. Fixed members are constants; the members of StreamingAsrTunables.csv
// read "once" come from the process's snapshot (StreamingTunables), the few read on "every" access
// from the environment anew; derived members follow the stride the snapshot froze.
struct StreamingAsrConstants {
    StreamingAsrConstants() = delete;

    template <class T>
    using Value = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

    // Geometry.
    static constexpr std::int64_t sampleRate() { return 16000; }
    static constexpr std::int64_t melHopSize() { return 160; }
    static constexpr std::int64_t encoderSubsampling() { return 8; }
    static constexpr std::int64_t samplesPerEncoderFrame() { return 1280; }
    static constexpr double encoderFrameSeconds() { return 0.08; }
    static constexpr std::int64_t windowFrames() { return 187; }
    static constexpr std::int64_t windowSamples() { return 239360; }
    static constexpr std::int64_t firstWindowStableFrames() { return 167; }
    static constexpr std::int64_t firstWindowStableSamples() { return 213760; }
    static constexpr std::int64_t boundaryContextFrames() { return 20; }
    static constexpr std::int64_t wordCompletionMarginFrames() { return 10; }
    static constexpr std::int64_t maxEncoderSamples() { return 240000; }
    static constexpr std::int64_t maxBufferedSamples() { return 720000; }
    static constexpr std::int64_t bufferSafetyMargin() { return 3200; }
    static constexpr std::int64_t processingThresholdSamples() { return 236160; }
    static constexpr double leftContextSeconds() { return 20.0; }
    static constexpr std::int64_t leftContextSamples() { return 320000; }
    static constexpr std::int64_t leftContextFrames() { return 250; }
    static constexpr double finalChunkLeftContextSeconds() { return 10.0; }
    static constexpr std::int64_t finalChunkLeftContextSamples() { return 160000; }
    static constexpr std::int64_t finalChunkLeftContextFrames() { return 125; }
    static constexpr std::int64_t blankTokenId() { return 8192; }

    // Derived from the stride the snapshot froze (118 frames by default).
    static std::int64_t strideSamples() { return framesToSamples(frozenStride()); }
    static std::int64_t stableFrames() { return frozenStride(); }
    static std::int64_t stableSamples() { return framesToSamples(frozenStride()); }
    static std::int64_t overlapFrames() { return windowFrames() - frozenStride(); }
    static std::int64_t overlapSamples() { return framesToSamples(overlapFrames()); }
    // A full window with fixed-window commits, 0.2 s earlier without; evaluated on each read.
    static std::int64_t processingTriggerSamples() {
        return fixedWindowCommit() ? windowSamples() : processingThresholdSamples();
    }
    static std::int64_t endpointMinStrideSamples() { return framesToSamples(endpointMinStrideFrames()); }
    static std::int64_t primaryWindowAlignSearchSamples() {
        return static_cast<std::int64_t>(primaryWindowAlignSearchSeconds() * static_cast<double>(sampleRate()));
    }
    static std::int64_t primaryWindowAlignMinOverlapSamples() { return framesToSamples(overlapFrames() / 2); }

    // Sample count to frames, rounded toward zero (1279 gives 0, -1280 gives -1).
    static constexpr std::int64_t samplesToFrames(std::int64_t samples) { return samples / samplesPerEncoderFrame(); }
    static constexpr std::int64_t framesToSamples(std::int64_t frames) { return frames * samplesPerEncoderFrame(); }

    // A span of voice-activity chunks is silent when its speech fraction (32-bit) lies below
    // `vadSilentSpeechFraction` and it holds at most `vadSkipMaxSpeechChunks` speech chunks; a span
    // without chunks is not.
    static bool vadSpanIsSilent(std::int64_t speech, std::int64_t total);

    // The most seam probes a stream may spend: an override that is a whole integer as it stands,
    // else 3 per minute of `elapsedSeconds`, rounded up, within 32...300.
    static std::int64_t seamRepairMaxProbes(double elapsedSeconds, const std::optional<std::string>& rawOverride);

    // The tunables of StreamingAsrTunables.csv.
#define QUILLMERE_CONSTANT_FIXED(owner, name, type, rule, variable, value, low, high)                                  \
    static constexpr type name() { return value; }
#define QUILLMERE_CONSTANT_ONCE(owner, name, type, rule, variable, value, low, high)                                   \
    static Value<type> name() { return StreamingTunables::current().name; }
#define QUILLMERE_CONSTANT_EVERY(owner, name, type, rule, variable, value, low, high)                                  \
    static type name() { return StreamingTunables::name##Now(); }
#define QUILLMERE_SETTING_FIXED(...)
#define QUILLMERE_SETTING_ONCE(...)
#define QUILLMERE_SETTING_EVERY(...)
#include "Audio/StreamingAsrTunableRows.inc"
#include "Audio/StreamingTunableRowsEnd.inc"

private:
    static std::int64_t frozenStride() { return StreamingTunables::current().strideFrames; }
};

}  // namespace quillmere
