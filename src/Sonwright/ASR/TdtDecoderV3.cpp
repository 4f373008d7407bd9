#include "Sonwright/ASR/TdtDecoderV3.hpp"

#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/Shared/ANEMemoryUtils.hpp"
#include "Sonwright/Shared/Cancellation.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright {

using quillmere::runtime::DataType;
using quillmere::runtime::FeatureMap;
using quillmere::runtime::Model;
using quillmere::runtime::PredictionOptions;
using quillmere::runtime::Tensor;

namespace {

// The buffers one decode call reuses for every prediction.
struct StepBuffers {
    Tensor targets;
    Tensor targetLength;
    Tensor encoderStep;
    Tensor decoderStep;
    std::optional<ReusableJointInputProvider> provider;
    Tensor tokenId, tokenProb, duration;
    // The prediction network writes its new state here; it is then copied into the caller's
    // tensors, so the network never reads and writes one buffer in the same run.
    Tensor hiddenOut, cellOut;
    FeatureMap decoderInputs;
    PredictionOptions decoderOptions;

    StepBuffers(std::int64_t encoderHidden, const TdtDecoderState& state) {
        targets = Tensor::allocate({1, 1}, DataType::int32);
        targetLength = Tensor::allocate({1}, DataType::int32);
        *static_cast<std::int32_t*>(targetLength.data()) = 1;
        encoderStep = ANEMemoryUtils::createAlignedArray({1, encoderHidden, 1}, DataType::float32, true);
        decoderStep =
            ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1}, DataType::float32, true);
        provider.emplace(encoderStep, decoderStep);
        tokenId = ANEMemoryUtils::createAlignedArray({1, 1, 1}, DataType::int32, true);
        tokenProb = ANEMemoryUtils::createAlignedArray({1, 1, 1}, DataType::float32, true);
        duration = ANEMemoryUtils::createAlignedArray({1, 1, 1}, DataType::int32, true);
        hiddenOut = Tensor::allocate(state.hiddenState.shape(), DataType::float32);
        cellOut = Tensor::allocate(state.cellState.shape(), DataType::float32);
        decoderInputs = {{"targets", targets},
                         {"target_length", targetLength},
                         {"h_in", state.hiddenState},
                         {"c_in", state.cellState}};
        decoderOptions.outputBackings = {{"h_out", hiddenOut}, {"c_out", cellOut}};
    }
};

struct Decision {
    std::int64_t label = 0;
    float confidence = 0;
    std::int64_t duration = 0;
};

float clampedConfidence(float probability) {
    if (!std::isfinite(probability)) return 0;
    if (probability < 0) return 0;
    return std::min(probability, 1.0f);
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config, TdtModelInference modelInference)
    : logger_("TDT"), config_(std::move(config)), modelInference_(std::move(modelInference)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const Tensor& encoderOutput, std::int64_t encoderSequenceLength,
                                              std::int64_t actualAudioFrames, const Model& decoderModel,
                                              const Model& jointModel, TdtDecoderState& state,
                                              const TdtWindowOptions& window, const Vocabulary* vocabulary,
                                              const std::stop_token& stop) {
    if (encoderSequenceLength < 2) return TdtHypothesis(state);

    const TdtConfig& tdt = config_.tdtConfig();
    const std::int64_t blankId = tdt.blankId;
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize());
    TdtHypothesis hypothesis(state);
    hypothesis.lastToken = state.lastToken;

    const std::int64_t effectiveLength = std::min(actualAudioFrames, encoderSequenceLength);
    const std::int64_t lastFrame = effectiveLength - 1;

    std::int64_t startFrame = 0;
    if (window.initialTimeIndexOverride) {
        startFrame = *window.initialTimeIndexOverride;
    } else if (!state.timeJump) {
        startFrame = window.contextFrameAdjustment;
    } else if (*state.timeJump == 0 && window.contextFrameAdjustment == 0) {
        // A window that continues exactly where the previous one ended skips the standard overlap.
        startFrame = ASRConstants::standardOverlapFrames;
    } else {
        startFrame = std::max<std::int64_t>(*state.timeJump + window.contextFrameAdjustment, 0);
    }
    if (startFrame >= effectiveLength) return TdtHypothesis(state);

    StepBuffers buffers(config_.encoderHiddenSize(), state);
    float* encoderDestination = static_cast<float*>(buffers.encoderStep.data());
    const std::int64_t encoderDestinationStride = buffers.encoderStep.stride(1);
    const bool needsTopK = window.language.has_value();
    const bool useBlocklist = window.language == Language::french && vocabulary;

    // Runs the prediction network on `token`; the new state lands in the caller's tensors.
    auto predictionStep = [&](std::int64_t token) -> Tensor {
        *static_cast<std::int32_t*>(buffers.targets.data()) = static_cast<std::int32_t>(token);
        FeatureMap output = decoderModel.predict(buffers.decoderInputs, buffers.decoderOptions);
        auto projection = output.find("decoder");
        if (projection == output.end() || !projection->second.hasStorage()) {
            throw ASRError::processingFailed("Invalid decoder output");
        }
        if (auto h = output.find("h_out"); h != output.end()) state.hiddenState.copyFrom(h->second);
        if (auto c = output.find("c_out"); c != output.end()) state.cellState.copyFrom(c->second);
        return projection->second;
    };

    auto jointStep = [&](std::int64_t frame, bool applyFilters) -> Decision {
        TdtJointDecision joint =
            modelInference_.runJointPrepared(frames, frame, buffers.decoderStep, jointModel, buffers.encoderStep,
                                             encoderDestination, encoderDestinationStride, *buffers.provider,
                                             buffers.tokenId, buffers.tokenProb, buffers.duration, needsTopK);
        Decision d{joint.token, clampedConfidence(joint.probability), 0};
        if (applyFilters) {
            tokenLanguageFilter(d.label, d.confidence, joint.topKIds, joint.topKLogits, window.language, vocabulary,
                                blankId);
            if (useBlocklist && joint.topKIds && joint.topKLogits) {
                applyEnglishBlocklist(d.label, d.confidence, *joint.topKIds, *joint.topKLogits, *vocabulary, blankId);
            }
        }
        d.duration = TdtDurationMapping::mapDurationBin(joint.durationBin, tdt.durationBins);
        return d;
    };

    auto currentProjection = [&](std::optional<std::int64_t> runningLast) -> Tensor {
        if (state.predictorOutput) return *state.predictorOutput;
        return predictionStep(runningLast.value_or(blankId));
    };

    auto append = [&](const Decision& d, std::int64_t globalFrame) {
        if (window.emitTokensAfterGlobalFrame && globalFrame < *window.emitTokensAfterGlobalFrame) return;
        hypothesis.ySequence.push_back(d.label);
        hypothesis.score += d.confidence;
        hypothesis.timestamps.push_back(globalFrame);
        hypothesis.tokenConfidences.push_back(d.confidence);
        hypothesis.tokenDurations.push_back(d.duration);
    };

    std::int64_t timeIndex = startFrame;
    std::int64_t currentFrame = std::min(lastFrame, startFrame);
    std::optional<std::int64_t> runningLast = state.lastToken;

    if (!state.lastToken && !state.predictorOutput) {
        state.hiddenState.fill(0.0);
        state.cellState.fill(0.0);
        state.predictorOutput = predictionStep(blankId);
    }

    std::int64_t symbolsAtFrame = 0;
    std::int64_t lastEmissionFrame = -1;
    std::int64_t emittedCount = 0;
    std::int64_t nextIndex = timeIndex;

    do {
        checkCancellation(stop);
        modelInference_.normalizeDecoderProjection(currentProjection(runningLast), buffers.decoderStep);
        Decision d = jointStep(currentFrame, true);
        if (d.label != blankId && d.duration == 0 && timeIndex == lastEmissionFrame && symbolsAtFrame > 0) {
            d.duration = 1;
        }
        if (d.label == blankId && (d.duration == 0 || d.duration == 1)) d.duration = 1;
        nextIndex = timeIndex + d.duration;
        currentFrame = std::min(lastFrame, nextIndex);
        bool active = nextIndex < effectiveLength;

        while (active && d.label == blankId) {
            timeIndex = nextIndex;
            checkCancellation(stop);
            d = jointStep(currentFrame, true);
            if (d.label == blankId && (d.duration == 0 || d.duration == 1)) d.duration = 1;
            nextIndex = timeIndex + d.duration;
            currentFrame = std::min(lastFrame, nextIndex);
            active = nextIndex < effectiveLength;
        }

        if (d.label == blankId || !active) {
            // The advance leaves the window: a token here is decoded again by the next window.
            timeIndex = nextIndex;
            break;
        }

        ++emittedCount;
        if (tdt.maxTokensPerChunk < emittedCount) break;
        append(d, window.globalFrameOffset + timeIndex);
        hypothesis.lastToken = runningLast = d.label;
        state.predictorOutput = predictionStep(d.label);

        bool forceAdvance = false;
        if (timeIndex == lastEmissionFrame) {
            ++symbolsAtFrame;
            forceAdvance = symbolsAtFrame >= tdt.maxSymbolsPerStep;
        } else if (tdt.maxSymbolsPerStep > 1) {
            symbolsAtFrame = 1;
            lastEmissionFrame = timeIndex;
        } else {
            forceAdvance = true;
        }
        if (forceAdvance) {
            symbolsAtFrame = 0;
            lastEmissionFrame = -1;
            nextIndex = std::min(lastFrame, nextIndex + 1);
            currentFrame = nextIndex;
        }
        timeIndex = nextIndex;
    } while (timeIndex < effectiveLength);

    if (window.isLastChunk && tdt.maxSymbolsPerStep >= 1) {
        // The frames at the end of a stream get a few more probes, so trailing tokens whose
        // advance would have left the window are still recovered.
        std::int64_t p = nextIndex;
        std::int64_t probe = 0;
        std::int64_t blankRun = 0;
        std::int64_t remaining = tdt.maxSymbolsPerStep;
        const std::int64_t topFrame = frames.count - 1;
        while (blankRun < tdt.consecutiveBlankLimit) {
            checkCancellation(stop);
            const std::int64_t candidates[3] = {std::min(topFrame, p), std::min(topFrame, lastFrame),
                                                std::min(topFrame, std::max<std::int64_t>(0, effectiveLength - 2))};
            modelInference_.normalizeDecoderProjection(currentProjection(runningLast), buffers.decoderStep);
            const Decision d = jointStep(candidates[probe % 3], false);
            if (d.label == blankId) {
                ++blankRun;
            } else {
                append(d, window.globalFrameOffset + std::min(lastFrame, p));
                hypothesis.lastToken = runningLast = d.label;
                state.predictorOutput = predictionStep(d.label);
                blankRun = 0;
            }
            p = std::min(effectiveLength, p + std::max<std::int64_t>(d.duration, 1));
            ++probe;
            if (--remaining == 0) break;
        }
    }
    if (window.isLastChunk) state.predictorOutput.reset();

    state.lastToken = runningLast;
    if (runningLast && ASRConstants::isPunctuationToken(*runningLast)) state.predictorOutput.reset();
    if (window.isLastChunk) {
        state.timeJump.reset();
    } else {
        state.timeJump = nextIndex - effectiveLength;
    }
    return hypothesis;
}

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config_(config) {
    if (config.tdtConfig().blankId != 1024) {
        auto fields = config.fields();
        fields.tdtConfig.blankId = 1024;
        config_ = ASRConfig(fields);
    }
}

TdtHypothesis TdtDecoderV2::decodeWithTimings(const Tensor& encoderOutput, std::int64_t encoderSequenceLength,
                                              std::int64_t actualAudioFrames, const Model& decoderModel,
                                              const Model& jointModel, TdtDecoderState& decoderState,
                                              TdtWindowOptions window, const std::stop_token& stop) {
    window.language.reset();
    TdtDecoderV3 decoder(config_);
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, decoderModel, jointModel,
                                     decoderState, window, nullptr, stop);
}

}  // namespace sonwright
