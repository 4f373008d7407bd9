// The greedy token-and-duration decode of one window: warm-up (greedy or teacher-forced), the main
// loop with blank scans and zero-duration stays, and the last window's finalization.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/Streaming/Accelerate/AccelerateTdtDecoderDetail.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillmere {

using runtime::Tensor;

namespace {

constexpr std::int64_t kFrameWidth = 1024;
constexpr std::int64_t kMaxFrames = 187;
constexpr std::int64_t kStateFloats = 1280;

std::string tokenText(const std::optional<std::int64_t>& token) { return std::to_string(token.value_or(-1)); }

std::int32_t asInt32(std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw AccelerateTdtError::decoderFailed("token id " + std::to_string(value) + " does not fit in 32 bits");
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

float* AccelerateTdtDecoder::liveH() const { return stateFlipped_ ? hOutBuf_.data : hInBuf_.data; }
float* AccelerateTdtDecoder::liveC() const { return stateFlipped_ ? cOutBuf_.data : cInBuf_.data; }

void AccelerateTdtDecoder::zeroLiveState() {
    std::fill(liveH(), liveH() + kStateFloats, 0.0f);
    std::fill(liveC(), liveC() + kStateFloats, 0.0f);
}

void AccelerateTdtDecoder::projectWindowFrames(std::int64_t sequenceLength) {
    decidedFrom_ = decidedTo_ = 0;
    if (!jointStages_) return;
    auto& s = *jointStages_;
    s.windowFrames = sequenceLength;
    const auto frames = static_cast<std::size_t>(sequenceLength);
    const auto bytes = [&](std::int64_t width) { return frames * static_cast<std::size_t>(width) * sizeof(float); };
    s.framesArgs[static_cast<std::size_t>(s.frames->position("encoder_frames"))].size = bytes(kFrameWidth);
    s.framesArgs[static_cast<std::size_t>(s.frames->position("frame_projections"))].size = bytes(s.frameWidth);
    s.decideArgs[static_cast<std::size_t>(s.decide->position("frame_projections"))].size = bytes(s.frameWidth);
    if (const std::int32_t status = s.frames->execute(s.framesArgs.data()); status != 0) {
        throw AccelerateTdtError::jointFailed("BNNS execution failed with code " + std::to_string(status));
    }
}

AccelerateTdtDecoder::JointDecision AccelerateTdtDecoder::jointStep(std::int64_t frame, std::int64_t lookahead) {
    const auto bounded = [](float confidence) {
        if (!std::isfinite(confidence) || confidence < 0) return 0.0f;
        return confidence >= 1 ? 1.0f : confidence;
    };
    if (!jointStages_) {
        std::memcpy(encoderStepBuf_.data, transposedFramesBuf_.data + frame * kFrameWidth, encoderStepBuf_.bytes());
        if (const std::int32_t status = bnnsJoint_->execute(jointArgs_.data()); status != 0) {
            throw AccelerateTdtError::jointFailed("BNNS execution failed with code " + std::to_string(status));
        }
        return {tokenIdBuf_.data[0], bounded(tokenProbBuf_.data[0]), durationBuf_.data[0]};
    }
    auto& s = *jointStages_;
    if (frame < decidedFrom_ || frame >= decidedTo_) {
        if (!predictionProjected_) {
            if (const std::int32_t status = s.prediction->execute(s.predictionArgs.data()); status != 0) {
                throw AccelerateTdtError::jointFailed("BNNS execution failed with code " + std::to_string(status));
            }
            predictionProjected_ = true;
        }
        s.firstFrame = static_cast<std::int32_t>(frame);
        s.frameCount = static_cast<std::int32_t>(std::clamp<std::int64_t>(lookahead, 1, s.windowFrames - frame));
        if (const std::int32_t status = s.decide->execute(s.decideArgs.data()); status != 0) {
            throw AccelerateTdtError::jointFailed("BNNS execution failed with code " + std::to_string(status));
        }
        decidedFrom_ = frame;
        decidedTo_ = frame + s.frameCount;
    }
    const auto at = static_cast<std::size_t>(frame);
    return {s.tokenIds[at], bounded(s.probabilities[at]), s.durations[at]};
}

void AccelerateTdtDecoder::predictionStep(std::int64_t token) {
    targetsBuf_.data[0] = asInt32(token);
    if (const std::int32_t status = bnnsDecoder_->execute(decoderArgs_.data()); status != 0) {
        throw AccelerateTdtError::decoderFailed("BNNS execution failed with code " + std::to_string(status));
    }
    // The state never moves: the buffers just written become the next step's inputs.
    std::swap(decoderArgs_[1], decoderArgs_[4]);
    std::swap(decoderArgs_[2], decoderArgs_[3]);
    stateFlipped_ = !stateFlipped_;
    // A new prediction output: what the joint decided under the previous one no longer holds.
    predictionProjected_ = false;
    decidedFrom_ = decidedTo_ = 0;
}

void AccelerateTdtDecoder::feed(std::int64_t token) {
    lastToken_ = token;
    predictionStep(token);
}

std::int64_t AccelerateTdtDecoder::durationOf(std::int64_t durationClass) const {
    const auto last = static_cast<std::int64_t>(durationBins_.size()) - 1;
    return durationBins_[static_cast<std::size_t>(std::clamp<std::int64_t>(durationClass, 0, last))];
}

std::optional<std::int64_t> AccelerateTdtDecoder::finalizationLoopCut(const std::vector<std::int64_t>& tokenIds,
                                                                      std::int64_t finalizationStart,
                                                                      std::int64_t window) {
    const auto n = static_cast<std::int64_t>(tokenIds.size());
    if (n < 6 || n - 3 < finalizationStart) return std::nullopt;
    const auto id = [&](std::int64_t i) { return tokenIds[static_cast<std::size_t>(i)]; };
    for (std::int64_t i = std::max(finalizationStart, n - window); i + 3 <= n - 3; ++i) {
        if (i < 0) continue;
        if (id(i) == id(n - 3) && id(i + 1) == id(n - 2) && id(i + 2) == id(n - 1)) return n - 3;
    }
    return std::nullopt;
}

std::vector<StreamingToken> AccelerateTdtDecoder::runTdtDecode(const Tensor& encoderOutput, std::int64_t sequenceLength,
                                                               std::int64_t globalFrameOffset,
                                                               std::int64_t decodeStartFrame, std::int64_t sampleCount,
                                                               bool isLastChunk,
                                                               std::optional<std::int64_t> warmupEmitFromFrame,
                                                               const std::vector<std::int64_t>& teacherTokens) {
    lastWarmupTokens_.clear();
    if (sequenceLength < 2) {
        lastBlankRatio_ = 0;
        lastBlankRuns_.clear();
        return {};
    }
    lastBlankRuns_.clear();
    if (encoderOutput.rank() < 3 || encoderOutput.dataType() != runtime::DataType::float32 ||
        encoderOutput.dim(1) < kFrameWidth || encoderOutput.dim(2) < sequenceLength || sequenceLength > kMaxFrames) {
        throw AccelerateTdtError::encoderFailed("Unexpected encoder output " +
                                                runtime::shapeText(encoderOutput.shape()) + " for " +
                                                std::to_string(sequenceLength) + " frames");
    }

    // Frame-major once, so every joint step reads one contiguous frame.
    const float* source = static_cast<const float*>(encoderOutput.data());
    const std::int64_t widthStride = encoderOutput.stride(1);
    const std::int64_t frameStride = encoderOutput.stride(2);
    for (std::int64_t k = 0; k < sequenceLength; ++k) {
        float* out = transposedFramesBuf_.data + k * kFrameWidth;
        const float* in = source + k * frameStride;
        if (widthStride == 1) {
            std::memcpy(out, in, kFrameWidth * sizeof(float));
        } else {
            for (std::int64_t i = 0; i < kFrameWidth; ++i) out[i] = in[i * widthStride];
        }
    }

    projectWindowFrames(sequenceLength);
    if (!lastToken_) predictionStep(blankId_);  // primes the network; no token was fed

    Pass pass;
    pass.sequenceLength = sequenceLength;
    pass.globalFrameOffset = globalFrameOffset;
    pass.sampleCount = sampleCount;
    std::vector<StreamingToken> result;
    const bool honorZeroDuration = StreamingAsrConstants::tdtHonorZeroDuration();

    // ---- warm-up
    std::int64_t mainStart = 0;
    if (decodeStartFrame >= 1) {
        const auto warmupStart = std::chrono::steady_clock::now();
        const auto elapsed = [&] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warmupStart).count();
        };
        if (!teacherTokens.empty() && !warmupEmitFromFrame) {
            for (const std::int64_t token : teacherTokens) {
                ++pass.warmupSeen;
                feed(token);
                lastWarmupTokens_.push_back(token);
            }
            mainStart = decodeStartFrame;
            Log::asr().debug([&] {
                return fmt::format("⏱️ 🌱 [runTdtDecode] Teacher-forced warm-up: {} frames, primed {} tokens in "
                                   "{:.2f}ms, lastToken={}",
                                   decodeStartFrame, teacherTokens.size(), elapsed(), tokenText(lastToken_));
            });
        } else {
            const std::int64_t end = std::min(sequenceLength, decodeStartFrame);
            std::int64_t f = 0;
            while (f < end) {
                const JointDecision decision = jointStep(f);
                ++pass.warmupJointCalls;
                if (decision.token != blankId_) {
                    ++pass.warmupSeen;
                    feed(decision.token);
                    if (!warmupEmitFromFrame || f < *warmupEmitFromFrame) {
                        lastWarmupTokens_.push_back(decision.token);
                        Log::asr().debug([&] {
                            return fmt::format("⏱️  [runTdtDecode] warmup-consumed token={} frame={}/{}",
                                               decision.token, f, decodeStartFrame);
                        });
                    } else {
                        ++pass.warmupEmitted;
                        result.push_back({decision.token, f + globalFrameOffset, decision.confidence, std::nullopt});
                        Log::asr().debug([&] {
                            return fmt::format("⏱️  [runTdtDecode] warmup-EMITTED token={} frame={}/{} (beyond "
                                               "committed frontier)",
                                               decision.token, f, decodeStartFrame);
                        });
                    }
                }
                f += std::max<std::int64_t>(durationOf(decision.durationClass), 1);  // one token per frame
            }
            mainStart = std::max(f, decodeStartFrame);
            Log::asr().debug([&] {
                return fmt::format("⏱️  [runTdtDecode] Warm-up: {} frames, {} joint calls in {:.1f}ms, {} tokens "
                                   "seen ({} emitted), lastToken={}",
                                   decodeStartFrame, pass.warmupJointCalls, elapsed(), pass.warmupSeen,
                                   pass.warmupEmitted, tokenText(lastToken_));
            });
        }
    }

    // ---- main loop
    bool capped = false;
    std::int64_t symbols = 0;
    std::int64_t lastEmissionFrame = -1;
    std::int64_t t = mainStart;
    while (t < sequenceLength) {
        JointDecision decision = jointStep(t);
        if (decision.token == blankId_) {
            // A blank always moves one frame on, whatever its duration class says.
            float minimum = decision.confidence;
            std::int64_t w = t + 1;
            while (w < sequenceLength) {
                // Under an unchanged prediction output the next frames are decided together.
                const JointDecision next = jointStep(w, blankScanLookahead_);
                if (next.token != blankId_) {
                    decision = next;
                    break;
                }
                minimum = std::min(minimum, next.confidence);
                ++w;
            }
            const std::int64_t last = std::min(w, sequenceLength);
            pass.blankFrames += last - t;
            if (last - t >= 2) recordBlankRun(pass, t, last, minimum);
            if (w >= sequenceLength) break;
            t = w;
        }

        const std::int64_t duration = durationOf(decision.durationClass);
        std::int64_t advance = 1;
        if (duration > 0) {
            advance = duration;
        } else if (honorZeroDuration) {
            if (t == lastEmissionFrame && symbols >= 1) {
                advance = 1;  // at most two tokens per frame through zero durations
                ++pass.forced;
            } else {
                advance = 0;
                ++pass.honored;
            }
        } else {
            ++pass.legacyFloored;
        }

        collectFollowingConfidence(pass, decision.confidence);
        const std::int64_t stamp = lateEmissionStamp(pass, decision.token, t);
        result.push_back({decision.token, stamp + globalFrameOffset, decision.confidence,
                          stamp == t ? std::nullopt : std::optional<std::int64_t>(t + globalFrameOffset)});
        pass.previousEmissionFrame = stamp;

        if (static_cast<std::int64_t>(result.size()) >= maxTokensPerChunk_) {
            Log::asr().debug([&] {
                return fmt::format("⚠️  [runTdtDecode] Hit maxTokensPerChunk ({}) at frame {}, stopping",
                                   maxTokensPerChunk_, t);
            });
            capped = true;
            break;
        }

        if (t == lastEmissionFrame) {
            if (++symbols == 2) ++pass.multiTokenFrames;
        } else {
            lastEmissionFrame = t;
            symbols = 1;
        }
        feed(decision.token);
        Log::asr().debug([&] {
            std::string line = fmt::format("⏱️  [runTdtDecode] token={} frame={} conf={:.3f} durBin={} dur={}",
                                           decision.token, t, decision.confidence, decision.durationClass, duration);
            if (advance != duration) line += fmt::format("→{}", advance);
            if (duration == 0 && advance == 0) line += " STAY(multi-token frame)";
            if (symbols >= 2) line += fmt::format(" emit#{}@f{}", symbols, t);
            return line;
        });
        t += advance;
    }

    // ---- the last window's finalization: the model may still hold tokens back at the last frames
    if (isLastChunk && !capped) {
        const std::int64_t frames[3] = {sequenceLength - 1, sequenceLength - 2, sequenceLength - 1};
        const auto entryCount = static_cast<std::int64_t>(result.size());
        std::int64_t steps = 0;
        std::int64_t blanks = 0;
        std::optional<std::int64_t> dropped;
        for (std::int64_t i = 0; i < 10; ++i) {
            const std::int64_t f = frames[i % 3];
            ++steps;
            const JointDecision decision = jointStep(f);
            if (decision.token == blankId_) {
                if (++blanks == 5) break;
                continue;
            }
            blanks = 0;
            const std::int64_t stamp = finalizationStamp(pass, f);
            result.push_back({decision.token, stamp + globalFrameOffset, decision.confidence,
                              stamp == f ? std::nullopt : std::optional<std::int64_t>(f + globalFrameOffset)});
            pass.previousEmissionFrame = stamp;
            feed(decision.token);
            std::vector<std::int64_t> ids;
            ids.reserve(result.size());
            for (const auto& token : result) ids.push_back(token.tokenId);
            if (const auto cut = finalizationLoopCut(ids, entryCount, 12)) {
                dropped = static_cast<std::int64_t>(result.size()) - *cut;
                result.resize(static_cast<std::size_t>(*cut));
                break;
            }
        }
        Log::asr().debug([&] {
            std::string line = fmt::format(
                "⏱️  [runTdtDecode] Last-chunk finalization: {} steps, {} extra tokens, {} trailing blanks", steps,
                static_cast<std::int64_t>(result.size()) - entryCount, blanks);
            if (dropped) line += fmt::format(", loop cut (dropped {})", *dropped);
            return line;
        });
    }

    // ---- closing
    countFollowingEmissionFrames(result);
    lastBlankRatio_ =
        static_cast<float>(static_cast<double>(pass.blankFrames) /
                           static_cast<double>(std::max<std::int64_t>(sequenceLength - decodeStartFrame, 1)));
    Log::asr().debug([&] {
        return fmt::format("⏱️  [runTdtDecode] PASS: {} tokens, {} emit frames, blankRatio={:.2f}, dur0[{}] "
                           "honored={} forced={} legacyFloored={}, multiTokenFrames={}, blankRuns={} (suspicious={}), "
                           "lateEmissions={}",
                           result.size(), sequenceLength - decodeStartFrame, lastBlankRatio_,
                           honorZeroDuration ? "honor" : "LEGACY-floor", pass.honored, pass.forced, pass.legacyFloored,
                           pass.multiTokenFrames, lastBlankRuns_.size(), lastSuspiciousBlankRuns().size(),
                           pass.lateEmissions);
    });
    logBlankRuns();
    runColdProbes(pass, result);
    return result;
}

}  // namespace quillmere
