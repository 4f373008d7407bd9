#include "Transcription/ModelsManager.hpp"

#include "Core/WorkErrors.hpp"

#include "Audio/LocalVQEModelLoader.hpp"
#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/Streaming/Accelerate/AsrEncoderSelection.hpp"
#include "Core/MainQueue.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/MemoryPressureMonitor.hpp"
#include "Services/TelemetryService.hpp"
#include "Services/TextEmbeddingService.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerManager.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/Repo.hpp"
#include "Sonwright/VAD/VadManager.hpp"
#include "Transcription/PostStopProcessingTracker.hpp"
#include "Transcription/StreamingVadThreshold.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/NetworkMonitor.hpp"

#include <vector>

namespace quillmere {

namespace {

std::optional<ModelsManager::Dependencies>& pendingDependencies() {
    static std::optional<ModelsManager::Dependencies> dependencies;
    return dependencies;
}

}  // namespace

void ModelsManager::configureShared(Dependencies dependencies) { pendingDependencies() = std::move(dependencies); }

ModelsManager& ModelsManager::shared() {
    // Never released: loads in flight at exit must not find it gone.
    static ModelsManager* instance = [] {
        // The decoder repairs a joint that fails to compile with this manager's installation.
        const auto standard = JointModelSources::standard();
        AccelerateTdtDecoder::setJointRepairServices(
            {standard.bundledJoint, [](const std::filesystem::path& from, const std::filesystem::path& modelDir) {
                 installBundledJointModel(from, modelDir);
             }});
        return new ModelsManager(pendingDependencies().value_or(Dependencies{}));
    }();
    return *instance;
}

ModelsManager::ModelsManager(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.mainQueue) deps_.mainQueue = &MainQueue::shared();
    if (!deps_.clock) deps_.clock = Clock::steady();
    if (!deps_.signal) {
        deps_.signal = [](const std::string& event, const std::map<std::string, std::string>& properties) {
            TelemetryService::shared().signal(event, properties);
        };
    }
    if (!deps_.makeVadManager) {
        deps_.makeVadManager = [](const sonwright::VadConfig& config) {
            return std::make_shared<sonwright::VadManager>(config);
        };
    }
    if (!deps_.streamingVadThreshold) deps_.streamingVadThreshold = [] { return streamingVadThreshold(); };
    auto& diarizer = deps_.diarizer;
    if (!diarizer.prepareModels) {
        diarizer.prepareModels = [](std::stop_token stop) {
            sonwright::OfflineDiarizerManager engine(sonwright::OfflineDiarizerConfig::defaultConfig());
            engine.prepareModels(std::nullopt, std::nullopt, false, stop);
        };
    }
    if (!diarizer.loadModels) {
        diarizer.loadModels = [](const std::filesystem::path& folder, std::stop_token stop) {
            return sonwright::OfflineDiarizerModels::load(folder, std::nullopt, stop);
        };
    }
    if (!diarizer.modelsDirectory) {
        diarizer.modelsDirectory = [] { return sonwright::MLModelConfigurationUtils::defaultModelsDirectory(); };
    }
    if (!diarizer.diarizerDirectory) {
        diarizer.diarizerDirectory = [] {
            return sonwright::MLModelConfigurationUtils::defaultModelsDirectory(sonwright::Repo::diarizer);
        };
    }
    if (!deps_.joint.looksComplete || !deps_.joint.bundledJoint || !deps_.joint.fetchJoint || !deps_.joint.retry) {
        auto standard = JointModelSources::standard();
        if (!deps_.joint.looksComplete) deps_.joint.looksComplete = standard.looksComplete;
        if (!deps_.joint.bundledJoint) deps_.joint.bundledJoint = standard.bundledJoint;
        if (!deps_.joint.fetchJoint) deps_.joint.fetchJoint = standard.fetchJoint;
        if (!deps_.joint.retry) deps_.joint.retry = standard.retry;
    }
    auto& extraction = deps_.extraction;
    if (!extraction.fromFile) {
        extraction.fromFile = [](const sonwright::OfflineDiarizerConfig& config,
                                 const sonwright::OfflineDiarizerModels& models, const std::filesystem::path& file,
                                 std::stop_token stop) {
            sonwright::OfflineDiarizerManager engine(config);
            engine.initialize(models);
            return engine.extractChunkEmbeddings(file, stop);
        };
    }
    if (!extraction.fromSource) {
        extraction.fromSource =
            [](const sonwright::OfflineDiarizerConfig& config, const sonwright::OfflineDiarizerModels& models,
               const sonwright::AudioSampleSource& source, double loadingSeconds, std::stop_token stop) {
                sonwright::OfflineDiarizerManager engine(config);
                engine.initialize(models);
                return engine.extractChunkEmbeddings(source, loadingSeconds, stop);
            };
    }
    if (!extraction.reabsorbOrphans) {
        extraction.reabsorbOrphans = [](const sonwright::OfflineDiarizerModels& models,
                                        std::vector<MeetingSpeakerSegment> segments, const ChannelAudioSource& audio,
                                        std::stop_token stop) {
            return OrphanReabsorption{models}.apply(std::move(segments), audio, std::nullopt, std::nullopt, stop);
        };
    }
    auto& asr = deps_.asr;
    if (!asr.modelFolder) {
        asr.modelFolder = [] {
            return sonwright::MLModelConfigurationUtils::defaultModelsDirectory(sonwright::Repo::parakeetV3);
        };
    }
    if (!asr.modelsExist) {
        asr.modelsExist = [](const std::filesystem::path& folder, sonwright::ParakeetEncoderPrecision precision) {
            return sonwright::AsrModels::modelsExist(folder, sonwright::AsrModelVersion::v3, precision);
        };
    }
    if (!asr.load) {
        asr.load = [](const std::filesystem::path& folder, sonwright::ParakeetEncoderPrecision precision,
                      const sonwright::ProgressHandler& handler, std::stop_token stop) {
            return sonwright::AsrModels::load(folder, std::nullopt, sonwright::AsrModelVersion::v3, precision,
                                              std::nullopt, handler, stop);
        };
    }
    if (!asr.download) {
        asr.download = [](sonwright::ParakeetEncoderPrecision precision, const sonwright::ProgressHandler& handler,
                          std::stop_token stop) {
            return sonwright::AsrModels::download(std::nullopt, false, sonwright::AsrModelVersion::v3, precision,
                                                  handler, stop);
        };
    }
    auto& selection = deps_.encoderSelection;
    if (!selection.precision) selection.precision = [] { return AsrEncoderSelection::precision(); };
    if (!selection.overridePrecision)
        selection.overridePrecision = [] { return AsrEncoderSelection::overridePrecision(); };
    if (!selection.logSelection)
        selection.logSelection = [](bool cached) { AsrEncoderSelection::logSelection(cached); };
    if (!selection.noteLoaded) {
        selection.noteLoaded = [](sonwright::ParakeetEncoderPrecision precision, const std::filesystem::path& folder) {
            AsrEncoderSelection::noteLoaded(precision, folder, AsrEncoderSelection::currentLaunch());
        };
    }
    if (!selection.prefetchWanted) {
        selection.prefetchWanted = [] {
            const auto launch = AsrEncoderSelection::currentLaunch();
            return AsrEncoderSelection::wantsPrefetch() && !launch.isTestHost && !launch.inBenchSandbox &&
                   !launch.overridePrecision && launch.isPlainLaunch && !launch.isMCPServer;
        };
    }
    if (!selection.targetReady) {
        selection.targetReady = [asr = deps_.asr] {
            return AppDefaults::standard().boolForKey(AsrEncoderSelection::readyKey) &&
                   asr.modelsExist(asr.modelFolder(), sonwright::ParakeetEncoderPrecision::int8V2);
        };
    }
    if (!selection.markTargetReady) {
        selection.markTargetReady = [] {
            auto& defaults = AppDefaults::standard();
            defaults.set(AsrEncoderSelection::readyKey, true);
            defaults.removeObject(AsrEncoderSelection::discardsKey);
            defaults.removeObject(AsrEncoderSelection::discardsBuildKey);
        };
    }
    if (!selection.removePartialTarget) {
        selection.removePartialTarget = [](const std::filesystem::path& folder) {
            AsrEncoderSelection::removePartialTarget(folder);
        };
    }
    if (!selection.recordVerificationFailure) {
        selection.recordVerificationFailure = [](const std::filesystem::path& folder) {
            AsrEncoderSelection::recordVerificationFailure(folder);
        };
    }
    if (!selection.verifyEncoder)
        selection.verifyEncoder = [](const std::filesystem::path& encoder) { verifyEncoderLoads(encoder); };
    auto& work = deps_.backgroundWork;
    if (!work.isConnected) work.isConnected = [] { return NetworkMonitor::shared().isConnected(); };
    if (!work.isExpensive) work.isExpensive = [] { return NetworkMonitor::shared().isExpensive(); };
    if (!work.isConstrained) work.isConstrained = [] { return NetworkMonitor::shared().isConstrained(); };
    if (!work.freeBytes) work.freeBytes = [asr = deps_.asr] { return freeBytes(asr.modelFolder()); };
    // Until the meeting recorder and the dictation exist, neither is ever busy.
    if (!work.meetingActivity) work.meetingActivity = [] { return std::optional<std::string>(); };
    if (!work.voiceInputActive) work.voiceInputActive = [] { return false; };
    if (!work.postStopProcessing) work.postStopProcessing = [] { return PostStopProcessingTracker::activeCount(); };
    if (!work.memoryPressure) work.memoryPressure = [] { return MemoryPressureMonitor::pressureShrinkActive(); };
    if (!deps_.retry) deps_.retry = deps_.joint.retry;
    if (!deps_.echo.isPresent) deps_.echo.isPresent = [] { return LocalVQEModelLoader::isPresent(); };
    if (!deps_.echo.ensureAvailable)
        deps_.echo.ensureAvailable = [] { (void)LocalVQEModelLoader::shared().ensureAvailable(); };
    if (!deps_.decoder.prewarm) {
        deps_.decoder.prewarm = [](const std::filesystem::path& modelDir) { AccelerateTdtDecoder::prewarm(modelDir); };
    }
    if (!deps_.decoder.build) {
        deps_.decoder.build = [](const sonwright::AsrModels& models, const std::filesystem::path& modelDir) {
            auto decoder = std::make_shared<AccelerateTdtDecoder>(models, modelDir);
            return std::function<void(std::span<const float>)>(
                [decoder](std::span<const float> samples) { (void)decoder->transcribe(samples, 0, 0, false, {}); });
        };
    }
    if (!deps_.warmUpTextEmbeddings) deps_.warmUpTextEmbeddings = [] { TextEmbeddingService::shared().warmUp(); };
    progress_ = std::make_shared<ModelsManagerProgress>(*deps_.mainQueue);
}

ModelsManager::~ModelsManager() {
    // The loads' completions touch this object: let none outlive it.
    std::vector<std::function<void()>> joins;
    const auto stop = [&joins](auto& group) {
        if (auto load = group.loading) {
            load->cancel();
            joins.emplace_back([load] { load->join(); });
        }
    };
    std::vector<Task<void>> background;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        background = std::move(backgroundTasks_);
        stop(asr_);
        stop(offlineDiarizer_);
        stop(vad_);
    }
    for (auto& join : joins) join();
    for (auto& task : background) task.wait();
    cancelEncoderPrefetch();
}

void ModelsManager::cancelEncoderPrefetch() {
    Task<void> prefetch;
    {
        std::lock_guard lock(mutex_);
        prefetch = std::exchange(encoderPrefetchTask_, Task<void>());
    }
    if (!prefetch.valid()) return;
    prefetch.cancel();
    prefetch.wait();
}

bool ModelsManager::isOfflineDiarizerLoaded() const {
    std::lock_guard lock(mutex_);
    return offlineDiarizer_.cached.has_value();
}

std::string ModelsManager::fullDescription(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return telemetryTypeName(e) + "(" + e.what() + ")";
    } catch (...) {
        return "unknown error";
    }
}

std::string ModelsManager::localizedDescription(const std::exception_ptr& error) {
    return describeException(error, "unknown error");
}

void ModelsManager::signalModelLoadFailed(const std::string& model, const std::optional<std::string>& op,
                                          const std::exception_ptr& error) const {
    Log::models().error("\u274C Model load failed (model=" + model + ", op=" + op.value_or("-") +
                        "): " + fullDescription(error));
    std::map<std::string, std::string> properties{{"model", model}};
    try {
        if (error) std::rethrow_exception(error);
        properties["error_type"] = "unknown";
    } catch (const std::exception& e) {
        properties["error_type"] = telemetryTypeName(e);
    } catch (...) {
        properties["error_type"] = "unknown";
    }
    if (op) properties["op"] = *op;
    deps_.signal("model.load.failed", properties);
}

void ModelsManager::notifyLoadProgress(const std::string& text) {
    std::vector<ProgressObserver> observers;
    {
        std::lock_guard lock(observersMutex_);
        observers.reserve(loadProgressObservers_.size());
        for (const auto& [id, observer] : loadProgressObservers_) observers.push_back(observer);
    }
    std::lock_guard serial(notifyMutex_);
    for (const auto& observer : observers) observer(text);
}

Uuid ModelsManager::addLoadProgressObserver(ProgressObserver observer) {
    const Uuid id = Uuid::random();
    std::lock_guard lock(observersMutex_);
    loadProgressObservers_.emplace(id, std::move(observer));
    return id;
}

void ModelsManager::removeLoadProgressObserver(const Uuid& id) {
    std::lock_guard lock(observersMutex_);
    loadProgressObservers_.erase(id);
}

void ModelsManager::onMain(std::function<void(ModelsManagerProgress&)> work) const {
    deps_.mainQueue->post([weak = std::weak_ptr<ModelsManagerProgress>(progress_), work = std::move(work)] {
        if (auto progress = weak.lock()) work(*progress);
    });
}

}  // namespace quillmere
