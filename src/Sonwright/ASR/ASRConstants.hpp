#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sonwright {

// The geometry of the transducer models and thresholds shared by recognition.
namespace ASRConstants {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
// One model window: 15 s at 16 kHz.
inline constexpr std::int64_t maxModelSamples = 240000;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr std::int64_t melHopSize = 160;
inline constexpr std::int64_t encoderSubsampling = 8;
inline constexpr std::int64_t encoderHiddenSize = 1024;
inline constexpr std::int64_t decoderHiddenSize = 640;
inline constexpr std::int64_t samplesPerEncoderFrame = melHopSize * encoderSubsampling;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr double highWERThreshold = 0.15;
// Punctuation that a new window may repeat from the end of the previous one.
inline constexpr std::array<std::int64_t, 3> punctuationTokens{7883, 7952, 7948};
inline constexpr std::string_view sentencePieceWordBoundary = "\u2581";
inline constexpr std::int64_t standardOverlapFrames = 25;
inline constexpr std::int64_t duplicateFrameTolerance = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;

// Encoder frames covering a sample count (rounded up).
std::int64_t calculateEncoderFrames(std::int64_t samples);
// The fewest samples recognition accepts at a rate: 0.3 s, truncated.
std::int64_t minimumRequiredSamples(std::int64_t sampleRate);
bool isPunctuationToken(std::int64_t token);

}  // namespace ASRConstants

}  // namespace sonwright
