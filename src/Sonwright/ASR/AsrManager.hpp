#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/ASR/ASRConfig.hpp"
#include "Sonwright/ASR/ASRResult.hpp"
#include "Sonwright/ASR/AsrModels.hpp"
#include "Sonwright/ASR/TdtDecoderState.hpp"
#include "Sonwright/ASR/TdtDecoderV3.hpp"
#include "Sonwright/ASR/TdtHypothesis.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/AudioConverter.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"
#include "Sonwright/Shared/PcmBuffer.hpp"
#include "Sonwright/Shared/ProgressEmitter.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace sonwright {

// Called with the fraction of a long transcription done so far.
using TranscriptionProgressHandler = std::function<void(double)>;

// The engine's batch recognizer over a transducer model set. It resamples what it is given to
// 16 kHz mono, decodes up to 15 s as one model window and longer audio in parallel chunks, and
// returns text, token timings and a confidence.
//
// Safe to use from several threads: the model set is swapped under a lock and every
// transcription works on a snapshot of it, its own arrays and the caller's decoder state.
// Transcriptions block; they stop with CancellationError (and no partial result) when their
// stop token is requested. Held by shared pointer: progress handlers refer to it weakly.
class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    // A manager with `models` loaded, or unloaded. Pre-warms the shared array cache (when it
    // holds no model window yet) and opens a progress session.
    static std::shared_ptr<AsrManager> create(ASRConfig config = ASRConfig::defaultConfig(),
                                              std::optional<AsrModels> models = std::nullopt);
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }

    // ---- the model set
    void loadModels(const AsrModels& models);
    // Decoder, joint and front end present, and the encoder too when the set has a split front end.
    bool isAvailable() const;
    std::optional<AsrModels> asrModels() const;
    void setAsrModels(std::optional<AsrModels> models);
    std::shared_ptr<quillmere::runtime::Model> preprocessorModel() const;
    std::shared_ptr<quillmere::runtime::Model> encoderModel() const;
    std::shared_ptr<quillmere::runtime::Model> decoderModel() const;
    std::shared_ptr<quillmere::runtime::Model> jointModel() const;
    void setPreprocessorModel(std::shared_ptr<quillmere::runtime::Model> model);
    void setEncoderModel(std::shared_ptr<quillmere::runtime::Model> model);
    void setDecoderModel(std::shared_ptr<quillmere::runtime::Model> model);
    void setJointModel(std::shared_ptr<quillmere::runtime::Model> model);
    std::shared_ptr<const Vocabulary> vocabulary() const;
    void setVocabulary(Vocabulary vocabulary);
    const quillmere::runtime::PredictionOptions& predictionOptions() const { return predictionOptions_; }

    std::int64_t decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    std::int64_t parallelChunkConcurrency() const;
    bool melChunkContext() const;
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration(); }
    bool seamGapRepair() const { return config_.seamGapRepair(); }
    double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds(); }

    // A new manager sharing this one's configuration and loaded models; none when unloaded.
    std::shared_ptr<AsrManager> makeWorkerClone() const;
    // The running progress session's stream (one is started when none runs).
    ProgressStream transcriptionProgressStream();
    // Empties the shared array cache in the background; models and states stay.
    void reset();
    // Unloads the model set (the vocabulary stays) and empties the shared array cache.
    void cleanup();

    // ---- transcription: every form fails with ASRError.notInitialized while unloaded and with
    // ASRError.invalidAudioData for less than 0.3 s of audio. Only the single-window path (at
    // most 240000 samples in memory) reads and updates the caller's decoder state.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});
    ASRResult transcribe(const PcmBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});
    // A long file (with streaming on) is converted to a temporary file and read from disk.
    ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt, const std::stop_token& stop = {});

    // ---- the pipeline (used by chunked decoding)
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, const std::stop_token& stop = {});
    // Preprocessor, encoder and decoder over one window already padded to the model input.
    // Returns the hypothesis and the encoder's valid frame count.
    std::pair<TdtHypothesis, std::int64_t>
    executeMLInferenceWithTimings(const std::vector<float>& paddedSamples, std::optional<std::int64_t> originalLength,
                                  std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
                                  const TdtWindowOptions& window, const std::stop_token& stop = {});
    TdtHypothesis tdtDecodeWithTimings(const quillmere::runtime::Tensor& encoderOutput,
                                       std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                       TdtDecoderState& decoderState, const TdtWindowOptions& window,
                                       const std::stop_token& stop = {});
    // "audio_signal" (borrowed from the shared array cache) and "audio_length".
    quillmere::runtime::FeatureMap preparePreprocessorInput(const std::vector<float>& samples,
                                                            std::optional<std::int64_t> actualLength) const;
    // Zero-pads to whole encoder frames while that stays within one window.
    static std::pair<std::vector<float>, std::int64_t> frameAlignedAudio(std::vector<float> samples,
                                                                         bool allowAlignment);
    static quillmere::runtime::Tensor createScalarArray(std::int64_t value, const quillmere::runtime::Shape& shape,
                                                        quillmere::runtime::DataType dataType);
    static quillmere::runtime::Tensor extractFeatureValue(const quillmere::runtime::FeatureMap& features,
                                                          const std::string& key, const std::string& errorMessage);
    static quillmere::runtime::FeatureMap
    extractFeatureValues(const quillmere::runtime::FeatureMap& features,
                         const std::vector<std::pair<std::string, std::string>>& keys);

    // ---- token operations
    std::string convertTokensToText(const std::vector<std::int64_t>& tokens) const;
    static std::string normalizedTimingToken(const std::string& piece);
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<std::int64_t>& tokens,
                                                const std::vector<std::int64_t>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<std::int64_t>& tokenDurations) const;
    struct DeduplicationResult {
        std::vector<std::int64_t> deduped;
        std::int64_t removedCount = 0;
    };
    // Drops the tokens a new window repeats from the end of the previous one.
    DeduplicationResult
    removeDuplicateTokenSequence(const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current,
                                 std::int64_t maxOverlap,
                                 const std::optional<std::vector<std::int64_t>>& previousTimestamps = std::nullopt,
                                 const std::optional<std::vector<std::int64_t>>& currentTimestamps = std::nullopt,
                                 std::int64_t frameTolerance = 25) const;

    // The handler chunked decoding reports through: forwards to the progress session while
    // this manager lives.
    TranscriptionProgressHandler progressHandler();

private:
    AsrManager(ASRConfig config, std::optional<AsrModels> models);
    void setModelsLocked(const AsrModels& models);
    ASRResult transcribeLong(const std::shared_ptr<const AudioSampleSource>& source, std::int64_t count,
                             std::chrono::steady_clock::time_point start, std::optional<Language> language,
                             const std::stop_token& stop);
    ASRResult withProgressSession(std::int64_t sampleCount, const std::function<ASRResult()>& work);

    AppLogger logger_;
    const ASRConfig config_;
    AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;
    const quillmere::runtime::PredictionOptions predictionOptions_;

    mutable std::mutex mutex_;
    std::shared_ptr<quillmere::runtime::Model> preprocessorModel_;
    std::shared_ptr<quillmere::runtime::Model> encoderModel_;
    std::shared_ptr<quillmere::runtime::Model> decoderModel_;
    std::shared_ptr<quillmere::runtime::Model> jointModel_;
    std::optional<AsrModels> asrModels_;
    std::shared_ptr<const Vocabulary> vocabulary_;
};

}  // namespace sonwright
