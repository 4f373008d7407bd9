#pragma once

#include <cstdint>

namespace quillmere::runtime {
class ArchitectureRegistry;
}

namespace sonwright {

// The Silero-style voice-activity network on the model runtime (architecture "sonwright.silero_vad"):
// an STFT by convolution, a four-layer convolutional encoder, one LSTM cell and a 1x1 decoder,
// stepping over 512 samples with the 64 before them. One prediction runs every step of a longer
// window, carrying the recurrent state from step to step, and answers with the highest
// probability that two consecutive steps both reach. docs/model-format.md lists its tensors and
// features.
namespace SileroVad {
inline constexpr const char* architecture = "sonwright.silero_vad";
inline constexpr std::int64_t contextSamples = 64;
inline constexpr std::int64_t stepSamples = 512;
inline constexpr std::int64_t stateSize = 128;
// The STFT: frames of 256 samples every 128, the step's samples reflected 64 past their end.
inline constexpr std::int64_t windowSamples = 256;
inline constexpr std::int64_t hopSamples = 128;
inline constexpr std::int64_t reflectPadding = 64;
inline constexpr std::int64_t frequencyBins = windowSamples / 2 + 1;
// The convolutional encoder: output channels and stride of each kernel-3, padding-1 layer.
inline constexpr std::int64_t encoderChannels[4] = {128, 64, 64, 128};
inline constexpr std::int64_t encoderStrides[4] = {1, 2, 2, 1};
}  // namespace SileroVad

// Registers (or replaces) the architecture; call before loading a model of it.
void registerSileroVadArchitecture(quillmere::runtime::ArchitectureRegistry& registry);

}  // namespace sonwright
