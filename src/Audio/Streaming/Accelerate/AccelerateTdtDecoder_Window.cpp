// One window: audio into the input buffer, the preprocessor graph, the encoder under the
// process-wide encoder lock, then the decode loop and the digit-run shadow.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/Streaming/Accelerate/AccelerateTdtDecoderDetail.hpp"
#include "Utilities/ANEOccupancy.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace quillmere {

using runtime::FeatureMap;
using runtime::Tensor;

namespace {

constexpr std::int64_t kMaxSamples = 240000;
constexpr std::int64_t kMaxEncoderFrames = 187;
constexpr std::int64_t kMelFrames = 1501;

double millisecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string sortedFeatureNames(const FeatureMap& features) {
    std::string text;
    for (const auto& [name, value] : features) text += (text.empty() ? "\"" : ", \"") + name + "\"";
    return "[" + text + "]";
}

}  // namespace

std::int64_t AccelerateTdtDecoder::prepareAudio(std::span<const float> samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n > kMaxSamples) {
        throw AccelerateTdtError::preprocessorFailed("Input too long: " + std::to_string(n) + " samples exceeds " +
                                                     std::to_string(kMaxSamples) + " limit (15s)");
    }
    if (n > 0) std::memcpy(audioSignalBuf_.data, samples.data(), static_cast<std::size_t>(n) * sizeof(float));
    if (n < kMaxSamples) std::fill(audioSignalBuf_.data + n, audioSignalBuf_.data + kMaxSamples, 0.0f);
    return n;
}

void AccelerateTdtDecoder::resetState() {
    zeroLiveState();
    lastToken_.reset();
}

void AccelerateTdtDecoder::restoreCachedPassState(float blankRatio, std::vector<BlankRun> blankRuns,
                                                  std::vector<DigitRunVerbalizer::Evidence> digitRunEvidence) {
    lastBlankRatio_ = blankRatio;
    lastBlankRuns_ = std::move(blankRuns);
    lastDigitRunEvidence_ = std::move(digitRunEvidence);
}

std::vector<StreamingToken> AccelerateTdtDecoder::transcribe(std::span<const float> samples,
                                                             std::int64_t globalFrameOffset,
                                                             std::int64_t decodeStartFrame, bool isLastChunk,
                                                             const std::vector<std::int64_t>& teacherTokens) {
    const std::int64_t sampleCount = prepareAudio(samples);
    return transcribeCurrentWindow(sampleCount, globalFrameOffset, decodeStartFrame, isLastChunk, std::nullopt,
                                   teacherTokens);
}

std::vector<StreamingToken> AccelerateTdtDecoder::transcribePrepared(std::int64_t sampleCount,
                                                                     std::int64_t globalFrameOffset,
                                                                     std::int64_t decodeStartFrame, bool isLastChunk,
                                                                     std::optional<std::int64_t> warmupEmitFromFrame,
                                                                     const std::vector<std::int64_t>& teacherTokens) {
    return transcribeCurrentWindow(sampleCount, globalFrameOffset, decodeStartFrame, isLastChunk, warmupEmitFromFrame,
                                   teacherTokens);
}

std::vector<StreamingToken> AccelerateTdtDecoder::transcribeCurrentWindow(
    std::int64_t sampleCount, std::int64_t globalFrameOffset, std::int64_t decodeStartFrame, bool isLastChunk,
    std::optional<std::int64_t> warmupEmitFromFrame, const std::vector<std::int64_t>& teacherTokens) {
    // A count prepareAudio cannot have returned would make the preprocessor read past its input.
    sampleCount = std::clamp<std::int64_t>(sampleCount, 0, kMaxSamples);
    const auto t0 = std::chrono::steady_clock::now();
    resetState();
    audioLengthBuf_.data[0] = static_cast<std::int32_t>(sampleCount);
    if (const std::int32_t status = bnnsPreprocessor_->execute(preprocessorArgs_.data()); status != 0) {
        throw AccelerateTdtError::preprocessorFailed("BNNS execution failed with code " + std::to_string(status));
    }

    const auto t1 = std::chrono::steady_clock::now();
    EncoderRun encoded;
    std::string occupancy;
    {
        const ANEOccupancy::Scope inFlight("asrEncode");
        if (Log::wantsDebugDetail()) occupancy = ANEOccupancy::describe();
        encoded = runEncoder(sampleCount);
    }

    const auto t2 = std::chrono::steady_clock::now();
    std::vector<StreamingToken> tokens =
        runTdtDecode(encoded.output, encoded.sequenceLength, globalFrameOffset, decodeStartFrame, sampleCount,
                     isLastChunk, warmupEmitFromFrame, teacherTokens);
    lastDigitRunEvidence_ = shadowVerbalize(tokens, encoded.sequenceLength, globalFrameOffset, isLastChunk);

    const auto t3 = std::chrono::steady_clock::now();
    lastWindowTimings_ = {millisecondsBetween(t0, t1), millisecondsBetween(t1, t2), millisecondsBetween(t2, t3)};
    Log::asr().debug([&] {
        return fmt::format("⏱️  [AccelerateTdtDecoder] preprocess={:.1f}ms, encode={:.1f}ms, decode={:.1f}ms, "
                           "tokens={}, ane={}",
                           lastWindowTimings_.preprocessMs, lastWindowTimings_.encodeMs, lastWindowTimings_.decodeMs,
                           tokens.size(), occupancy);
    });
    return tokens;
}

AccelerateTdtDecoder::EncoderRun AccelerateTdtDecoder::runEncoder(std::int64_t actualSampleLength) {
    const std::int64_t melLength = std::min<std::int64_t>(kMelFrames, (actualSampleLength + 159) / 160);
    *static_cast<std::int32_t*>(encoderLengthArray_.data()) = static_cast<std::int32_t>(melLength);
    std::memcpy(melSnapshotArray_.data(), melBuf_.data, melBuf_.bytes());

    const FeatureMap output = encoderPredict({{"mel", melSnapshotArray_}, {"mel_length", encoderLengthArray_}});
    const auto encoder = output.find("encoder");
    if (encoder == output.end() || !encoder->second.hasStorage()) {
        throw AccelerateTdtError::encoderFailed("Missing encoder output. Available: " + sortedFeatureNames(output));
    }
    const Tensor& frames = encoder->second;
    std::int64_t reported = actualSampleLength / 1280;
    if (const auto length = output.find("encoder_length"); length != output.end() && length->second.count() > 0) {
        reported = static_cast<std::int64_t>(length->second.toDoubles().front());
    }
    const bool threeDimensional = frames.rank() == 3;
    const std::int64_t capacity = threeDimensional ? std::min(kMaxEncoderFrames, frames.dim(2)) : kMaxEncoderFrames;
    const std::int64_t sequenceLength = std::min(reported, capacity);
    if (sequenceLength < reported) {
        Log::asr().debug([&] {
            return fmt::format("[AccelerateTdtDecoder] encoder_length {} exceeds capacity — clamped to {} "
                               "(maxFrames={}, tensorT={})",
                               reported, sequenceLength, kMaxEncoderFrames,
                               threeDimensional ? frames.dim(2) : reported);
        });
    }
    return {frames, sequenceLength};
}

FeatureMap AccelerateTdtDecoder::encoderPredict(const FeatureMap& input) {
    std::optional<std::chrono::steady_clock::time_point> asked;
    if (Log::wantsDebugDetail()) asked = std::chrono::steady_clock::now();
    std::lock_guard lock(decoder_detail::encoderLock());
    if (asked) {
        const double waited = millisecondsBetween(*asked, std::chrono::steady_clock::now());
        if (waited >= 1.0) {
            Log::asr().debug(
                [&] { return fmt::format("⏱️  [AccelerateTdtDecoder] encoder lock wait: {:.1f}ms", waited); });
        }
    }
    return encoder_->predict(input);
}

}  // namespace quillmere
