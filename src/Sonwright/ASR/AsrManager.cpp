#include "Sonwright/ASR/AsrManager.hpp"

#include "Platform/Media/AudioFileReader.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/ASR/ChunkProcessor.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"
#include "Sonwright/Shared/MLArrayCache.hpp"

#include <cmath>

namespace sonwright {

using quillmere::runtime::DataType;
using quillmere::runtime::Model;

namespace {

const quillmere::runtime::Shape paddedWindowShape{1, ASRConstants::maxModelSamples};

}  // namespace

std::shared_ptr<AsrManager> AsrManager::create(ASRConfig config, std::optional<AsrModels> models) {
    auto manager = std::shared_ptr<AsrManager>(new AsrManager(std::move(config), std::move(models)));
    // The padded window, its length scalar and a two-layer decoder state are allocated ahead,
    // so the first transcription finds them pooled. Done here rather than on a background
    // task, which could outlive the process's shared cache at exit; it is a few milliseconds
    // and only when the cache holds no window yet.
    auto& cache = sharedMLArrayCache();
    if (cache.cachedCount(paddedWindowShape, DataType::float32) == 0) {
        cache.prewarm({{paddedWindowShape, DataType::float32},
                       {{1}, DataType::int32},
                       {{2, 1, ASRConstants::decoderHiddenSize}, DataType::float32}});
    }
    manager->progressEmitter_.ensureSession();
    return manager;
}

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"), config_(std::move(config)),
      audioConverter_(AudioFormat::standard(static_cast<double>(ASRConstants::sampleRate))),
      predictionOptions_(AsrModels::optimizedPredictionOptions()), vocabulary_(std::make_shared<const Vocabulary>()) {
    if (models) setModelsLocked(*models);
}

AsrManager::~AsrManager() = default;

void AsrManager::setModelsLocked(const AsrModels& models) {
    asrModels_ = models;
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = std::make_shared<const Vocabulary>(models.vocabulary);
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    {
        std::lock_guard lock(mutex_);
        setModelsLocked(models);
    }
    logger_.info("AsrManager loaded successfully with provided models");
}

bool AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    if (!decoderModel_ || !jointModel_ || !preprocessorModel_) return false;
    if (asrModels_ && asrModels_->usesSplitFrontend()) return encoderModel_ != nullptr;
    return true;
}

std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    return asrModels_;
}

void AsrManager::setAsrModels(std::optional<AsrModels> models) {
    std::lock_guard lock(mutex_);
    asrModels_ = std::move(models);
}

std::shared_ptr<Model> AsrManager::preprocessorModel() const {
    std::lock_guard lock(mutex_);
    return preprocessorModel_;
}
std::shared_ptr<Model> AsrManager::encoderModel() const {
    std::lock_guard lock(mutex_);
    return encoderModel_;
}
std::shared_ptr<Model> AsrManager::decoderModel() const {
    std::lock_guard lock(mutex_);
    return decoderModel_;
}
std::shared_ptr<Model> AsrManager::jointModel() const {
    std::lock_guard lock(mutex_);
    return jointModel_;
}
void AsrManager::setPreprocessorModel(std::shared_ptr<Model> model) {
    std::lock_guard lock(mutex_);
    preprocessorModel_ = std::move(model);
}
void AsrManager::setEncoderModel(std::shared_ptr<Model> model) {
    std::lock_guard lock(mutex_);
    encoderModel_ = std::move(model);
}
void AsrManager::setDecoderModel(std::shared_ptr<Model> model) {
    std::lock_guard lock(mutex_);
    decoderModel_ = std::move(model);
}
void AsrManager::setJointModel(std::shared_ptr<Model> model) {
    std::lock_guard lock(mutex_);
    jointModel_ = std::move(model);
}

std::shared_ptr<const Vocabulary> AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

void AsrManager::setVocabulary(Vocabulary vocabulary) {
    std::lock_guard lock(mutex_);
    vocabulary_ = std::make_shared<const Vocabulary>(std::move(vocabulary));
}

std::int64_t AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    return asrModels_ ? AsrModelVersions::decoderLayers(asrModels_->version) : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    std::lock_guard lock(mutex_);
    if (!asrModels_) return std::nullopt;
    return asrModels_->version;
}

std::int64_t AsrManager::parallelChunkConcurrency() const {
    return std::max<std::int64_t>(config_.parallelChunkConcurrency(), 1);
}

bool AsrManager::melChunkContext() const {
    if (config_.melChunkContextOverride()) return *config_.melChunkContextOverride();
    return modelVersion() != AsrModelVersion::v3;
}

std::shared_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    auto models = asrModels();
    if (!models) return nullptr;
    return create(config_, std::move(models));
}

ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

void AsrManager::reset() { sharedMLArrayCache().clear(); }

void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        asrModels_.reset();
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

TranscriptionProgressHandler AsrManager::progressHandler() {
    std::weak_ptr<AsrManager> weak = weak_from_this();
    return [weak](double fraction) {
        if (auto manager = weak.lock()) manager->progressEmitter_.report(fraction);
    };
}

ASRResult AsrManager::withProgressSession(std::int64_t sampleCount, const std::function<ASRResult()>& work) {
    const bool tracked = sampleCount > ASRConstants::maxModelSamples;
    if (tracked) progressEmitter_.ensureSession();
    ASRResult result;
    try {
        result = work();
    } catch (...) {
        if (tracked) progressEmitter_.failSession(std::current_exception());
        throw;
    }
    if (tracked) progressEmitter_.finishSession();
    return result;
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    return withProgressSession(static_cast<std::int64_t>(samples.size()),
                               [&] { return transcribeWithState(samples, decoderState, language, stop); });
}

ASRResult AsrManager::transcribe(const PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const std::stop_token& stop) {
    if (config_.streamingEnabled()) {
        bool long_ = false;
        {
            auto reader = quillmere::media::AudioFileReader::open(url);
            const auto& info = reader->info();
            // A container that does not tell its length is read from disk: it may be long.
            if (info.frames < 0 || info.sampleRate <= 0) {
                long_ = true;
            } else {
                const auto estimate = static_cast<std::int64_t>(std::ceil(
                    static_cast<double>(config_.sampleRate()) / info.sampleRate * static_cast<double>(info.frames)));
                long_ = estimate > config_.streamingThreshold();
            }
        }
        if (long_) return transcribeDiskBacked(url, decoderState, language, stop);
    }
    return transcribe(audioConverter_.resampleAudioFile(url), decoderState, language, stop);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language, const std::stop_token& stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(url, static_cast<int>(config_.sampleRate()));
    auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
    const auto n = static_cast<std::int64_t>(source->sampleCount());
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate())) {
        source->cleanup();
        throw ASRError::invalidAudioData();
    }
    try {
        auto result = withProgressSession(n, [&] { return transcribeLong(source, n, start, language, stop); });
        source->cleanup();
        return result;
    } catch (...) {
        source->cleanup();
        throw;
    }
}

ASRResult AsrManager::transcribeLong(const std::shared_ptr<const AudioSampleSource>& source, std::int64_t count,
                                     std::chrono::steady_clock::time_point start, std::optional<Language> language,
                                     const std::stop_token& stop) {
    ChunkProcessor processor(source, count, 2.0, ASRConstants::samplesPerEncoderFrame, 0);
    return processor.process(shared_from_this(), start, progressHandler(), language, stop);
}

}  // namespace sonwright
