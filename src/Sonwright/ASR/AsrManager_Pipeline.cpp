#include "Sonwright/ASR/AsrManager.hpp"

#include "Core/Text.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/ASR/ChunkProcessor.hpp"
#include "Sonwright/Shared/Cancellation.hpp"
#include "Sonwright/Shared/MLArrayCache.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright {

using quillmere::runtime::DataType;
using quillmere::runtime::FeatureMap;
using quillmere::runtime::Model;
using quillmere::runtime::PredictionOptions;
using quillmere::runtime::Shape;
using quillmere::runtime::Tensor;

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t windowSamples = ASRConstants::maxModelSamples;

std::string sortedNames(const FeatureMap& features) {
    std::string out;
    for (const auto& [name, _] : features) out += (out.empty() ? "" : ", ") + name;  // the map keeps names sorted
    return out;
}

// The encoder's inputs: the front end's outputs when they cover them all (no copy), otherwise
// each input from the outputs or, failing that, from the front end's own inputs.
FeatureMap prepareEncoderInput(const Model& encoder, const FeatureMap& preprocessorOutput,
                               const FeatureMap& originalInput) {
    const auto& inputs = encoder.description().inputs;
    const bool covered =
        std::all_of(inputs.begin(), inputs.end(), [&](const auto& f) { return preprocessorOutput.count(f.name) != 0; });
    if (covered) return preprocessorOutput;
    FeatureMap adapted;
    for (const auto& feature : inputs) {
        if (auto it = preprocessorOutput.find(feature.name); it != preprocessorOutput.end()) {
            adapted.emplace(feature.name, it->second);
        } else if (auto in = originalInput.find(feature.name); in != originalInput.end()) {
            adapted.emplace(feature.name, in->second);
        } else {
            throw ASRError::processingFailed("Missing required encoder input: " + feature.name +
                                             ". Available inputs: " + sortedNames(preprocessorOutput) +
                                             ", fallback inputs: " + sortedNames(originalInput));
        }
    }
    return adapted;
}

// Hands the borrowed input array back to the shared cache on every path out.
class ReturnToCache {
public:
    explicit ReturnToCache(Tensor array) : array_(std::move(array)) {}
    ~ReturnToCache() { sharedMLArrayCache().returnArray(array_); }
    ReturnToCache(const ReturnToCache&) = delete;
    ReturnToCache& operator=(const ReturnToCache&) = delete;

private:
    Tensor array_;
};

}  // namespace

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, const std::stop_token& stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate())) throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();

    if (n > windowSamples) {
        return transcribeLong(std::make_shared<ArrayAudioSampleSource>(samples), n, start, language, stop);
    }

    auto [padded, realLength] = frameAlignedAudio(samples, true);
    if (static_cast<std::int64_t>(padded.size()) < windowSamples) padded.resize(windowSamples, 0.0f);
    TdtWindowOptions window;
    window.isLastChunk = true;
    window.language = language;
    auto [hypothesis, encoderLength] =
        executeMLInferenceWithTimings(padded, realLength, std::nullopt, decoderState, window, stop);

    ASRResult result;
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.text = convertTokensToText(hypothesis.ySequence);
    result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate());
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                             hypothesis.tokenDurations);
    result.confidence = calculateConfidence(static_cast<std::int64_t>(hypothesis.ySequence.size()),
                                            quillmere::text::trimmed(result.text).empty(), hypothesis.tokenConfidences);
    return result;
}

std::pair<std::vector<float>, std::int64_t> AsrManager::frameAlignedAudio(std::vector<float> samples,
                                                                          bool allowAlignment) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (allowAlignment) {
        const std::int64_t frames = (count + frameSamples - 1) / frameSamples;
        // Whole frames up to 187 (239360 samples); beyond that the model window has no room.
        if (frames < 188 && frames * frameSamples > count) {
            samples.resize(static_cast<std::size_t>(frames * frameSamples), 0.0f);
            return {std::move(samples), frames * frameSamples};
        }
    }
    return {std::move(samples), count};
}

FeatureMap AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                std::optional<std::int64_t> actualLength) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    Tensor audio = sharedMLArrayCache().getArray({1, n}, DataType::float32);
    std::copy(samples.begin(), samples.end(), static_cast<float*>(audio.data()));
    Tensor length = Tensor::allocate({1}, DataType::int32);
    *static_cast<std::int32_t*>(length.data()) = static_cast<std::int32_t>(actualLength.value_or(n));
    return {{"audio_signal", audio}, {"audio_length", length}};
}

std::pair<TdtHypothesis, std::int64_t>
AsrManager::executeMLInferenceWithTimings(const std::vector<float>& paddedSamples,
                                          std::optional<std::int64_t> originalLength,
                                          std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
                                          const TdtWindowOptions& window, const std::stop_token& stop) {
    const FeatureMap input = preparePreprocessorInput(paddedSamples, originalLength);
    const ReturnToCache giveBack(input.at("audio_signal"));

    std::shared_ptr<Model> preprocessor, encoder;
    {
        std::lock_guard lock(mutex_);
        preprocessor = preprocessorModel_;
        encoder = encoderModel_;
    }
    if (!preprocessor) throw ASRError::notInitialized();

    auto optionsFor = [&](const Model& model) {
        PredictionOptions options = predictionOptions_;
        if (window.computeThreads > 0) {
            options.threads = std::min(window.computeThreads, model.configuration().effectiveThreads());
        }
        return options;
    };
    checkCancellation(stop);
    FeatureMap encoderOutput = preprocessor->predict(input, optionsFor(*preprocessor));
    if (encoder) {
        FeatureMap encoderInput = prepareEncoderInput(*encoder, encoderOutput, input);
        checkCancellation(stop);
        encoderOutput = encoder->predict(encoderInput, optionsFor(*encoder));
    }

    const Tensor encoded = extractFeatureValue(encoderOutput, "encoder", "Invalid encoder output");
    const Tensor lengths = extractFeatureValue(encoderOutput, "encoder_length", "Invalid encoder output length");
    const auto sequenceLength = static_cast<std::int64_t>(lengths.toDoubles().at(0));
    const std::int64_t realSamples = originalLength.value_or(static_cast<std::int64_t>(paddedSamples.size()));
    const std::int64_t frames = actualAudioFrames.value_or(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(realSamples) / static_cast<double>(frameSamples))));

    TdtHypothesis hypothesis = tdtDecodeWithTimings(encoded, sequenceLength, frames, decoderState, window, stop);
    return {std::move(hypothesis), sequenceLength};
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const Tensor& encoderOutput, std::int64_t encoderSequenceLength,
                                               std::int64_t actualAudioFrames, TdtDecoderState& decoderState,
                                               const TdtWindowOptions& window, const std::stop_token& stop) {
    std::optional<AsrModelVersion> version;
    std::shared_ptr<Model> decoder, joint;
    std::shared_ptr<const Vocabulary> vocabulary;
    {
        std::lock_guard lock(mutex_);
        if (asrModels_) version = asrModels_->version;
        decoder = decoderModel_;
        joint = jointModel_;
        vocabulary = vocabulary_;
    }
    if (!version || !decoder || !joint) throw ASRError::notInitialized();

    ASRConfig::Fields fields = config_.fields();
    fields.tdtConfig.blankId = AsrModelVersions::blankId(*version);
    fields.encoderHiddenSize = AsrModelVersions::encoderHiddenSize(*version);
    const ASRConfig decoderConfig(fields);

    TdtWindowOptions options = window;
    switch (*version) {
    case AsrModelVersion::v3: {
        TdtDecoderV3 v3(decoderConfig, TdtModelInference{AsrModels::optimizedPredictionOptions()});
        return v3.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *decoder, *joint,
                                    decoderState, options, vocabulary.get(), stop);
    }
    case AsrModelVersion::tdtJa: {
        if (options.language) {
            logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                          "only; Japanese output is always kept.");
        }
        options.language.reset();
        TdtDecoderV3 ja(decoderConfig, TdtModelInference{AsrModels::optimizedPredictionOptions()});
        return ja.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *decoder, *joint,
                                    decoderState, options, nullptr, stop);
    }
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
        break;
    }
    if (options.language) {
        logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                      std::string(AsrModelVersions::caseName(*version)) + ".");
    }
    TdtDecoderV2 v2(decoderConfig);
    return v2.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *decoder, *joint, decoderState,
                                options, stop);
}

Tensor AsrManager::createScalarArray(std::int64_t value, const Shape& shape, DataType dataType) {
    Tensor array = Tensor::allocate(shape, dataType);
    array.fill(static_cast<double>(value));
    return array;
}

Tensor AsrManager::extractFeatureValue(const FeatureMap& features, const std::string& key,
                                       const std::string& errorMessage) {
    auto it = features.find(key);
    if (it == features.end() || !it->second.hasStorage()) throw ASRError::processingFailed(errorMessage);
    return it->second;
}

FeatureMap AsrManager::extractFeatureValues(const FeatureMap& features,
                                            const std::vector<std::pair<std::string, std::string>>& keys) {
    FeatureMap out;
    for (const auto& [key, suffix] : keys) out.emplace(key, extractFeatureValue(features, key, "Missing " + suffix));
    return out;
}

}  // namespace sonwright
