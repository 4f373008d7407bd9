#pragma once

#include "Core/Clock.hpp"
#include "Core/Uuid.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerConfig.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerModels.hpp"
#include "Transcription/ModelGroup.hpp"
#include "Transcription/ModelsManagerProgress.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

namespace sonwright {
class VadManager;
struct VadConfig;
}  // namespace sonwright

namespace quillmere {

class EnvironmentSnapshot;
class MainQueue;

// The process's owner of the speech models: the transducer recognition models, the
// voice-activity detector and the offline diarizer models. Each group is loaded once, with a
// download when it is missing, and kept for the rest of the run; every caller that asks while a
// load runs waits for that same load, and only the load itself (never a waiter) caches its
// value, clears its slot, publishes progress and reports a failure.
//
// Every operation blocks its caller and may be called from any thread but the main one; the
// state is guarded by one mutex that is never held while a model loads. Progress lives on the
// main thread and is changed there through posted work.
class ModelsManager {
public:
    using TelemetrySignal = std::function<void(const std::string& event, const std::map<std::string, std::string>&)>;
    using ProgressObserver = std::function<void(const std::string& text)>;

    // The voice-activity detector's construction: loads (downloading when missing) and returns a
    // ready detector, or throws.
    using MakeVadManager = std::function<std::shared_ptr<sonwright::VadManager>(const sonwright::VadConfig&)>;

    // How the offline diarizer's models come to be: the engine prepares (downloads and compiles)
    // them in its models folder, then loads a set from there.
    struct DiarizerLoading {
        std::function<void(std::stop_token)> prepareModels;  // a default-configured engine diarizer's
        std::function<sonwright::OfflineDiarizerModels(const std::filesystem::path& modelsDirectory, std::stop_token)>
            loadModels;                                            // OfflineDiarizerModels::load
        std::function<std::filesystem::path()> modelsDirectory;    // the engine's models folder
        std::function<std::filesystem::path()> diarizerDirectory;  // its diarizer repository folder
    };

    // One model set per channel of a meeting, loaded independently.
    struct OfflineDiarizerModelPair {
        sonwright::OfflineDiarizerModels mic;
        sonwright::OfflineDiarizerModels system;
    };

    struct Dependencies {
        MainQueue* mainQueue = nullptr;                // MainQueue::shared()
        std::shared_ptr<Clock> clock;                  // the steady clock
        TelemetrySignal signal;                        // TelemetryService::shared().signal
        MakeVadManager makeVadManager;                 // the engine's VadManager
        std::function<float()> streamingVadThreshold;  // streamingVadThreshold()
        DiarizerLoading diarizer;
    };

    // The process's instance, made on first use and never released.
    static ModelsManager& shared();

    explicit ModelsManager(Dependencies dependencies);
    // Cancels the loads in flight and waits for them to end.
    ~ModelsManager();
    ModelsManager(const ModelsManager&) = delete;
    ModelsManager& operator=(const ModelsManager&) = delete;

    // Main thread only.
    ModelsManagerProgress& progress() { return *progress_; }

    bool isOfflineDiarizerLoaded() const;

    // The process's shared offline diarizer models, loaded at most once at a time; a set that
    // fails to load is deleted and rebuilt once. Throws the load's error (the next call loads
    // again). `stop` ends only this caller's wait.
    sonwright::OfflineDiarizerModels getOfflineDiarizerModels(const std::stop_token& stop = {});
    // Two sets loaded side by side for the two channels of a meeting, apart from the shared set.
    OfflineDiarizerModelPair makeFreshOfflineDiarizerModelPair(const std::stop_token& stop = {});
    // Whether the diarizer's compiled models are on disk (reads the file system only).
    bool hasCachedOfflineDiarizerModels() const;

    // The diarizer settings of every chunk-embedding extraction: the community presets with a step
    // ratio of 0.16, no overlap exclusion, 0.3 s segments, mask-similarity skipping at 0.95 and a
    // clustering distance for a cosine of 0.8, each but the overlap rule overridable from the
    // environment (QUILLMERE_DIAR_STEP, _SKIP, _CT, _MIN_SEG). Computed once per process.
    static const sonwright::OfflineDiarizerConfig& meetingDiarizationConfig();
    // The same from a given environment (logs its overrides).
    static sonwright::OfflineDiarizerConfig makeMeetingDiarizationConfig(const EnvironmentSnapshot& environment);

    // The process's one voice-activity detector, with the streaming threshold as its default
    // threshold; loaded at most once at a time, and kept once loaded. Throws the load's error
    // (the next call loads again). `stop` ends only this caller's wait.
    std::shared_ptr<sonwright::VadManager> getVadManager(const std::stop_token& stop = {});

    // The error line "❌ Model load failed (model=<model>, op=<op or ->): <error>" on the models
    // log and the telemetry event "model.load.failed" (model, error_type, and op when given).
    // Called once per failed load, by the load itself.
    void signalModelLoadFailed(const std::string& model, const std::optional<std::string>& op,
                               const std::exception_ptr& error) const;

    // The full text of an error for the log: its type's name and its description.
    static std::string fullDescription(const std::exception_ptr& error);
    // The description a user sees.
    static std::string localizedDescription(const std::exception_ptr& error);

private:
    // Hands a recognition-model progress text to every readiness wait that listens; the
    // observers run one after another, never two texts at once.
    void notifyLoadProgress(const std::string& text);
    Uuid addLoadProgressObserver(ProgressObserver observer);
    void removeLoadProgressObserver(const Uuid& id);

    // Runs `work` on the main queue with the progress object, if it still exists then.
    void onMain(std::function<void(ModelsManagerProgress&)> work) const;

    Dependencies deps_;
    std::shared_ptr<ModelsManagerProgress> progress_;

    std::shared_ptr<sonwright::VadManager> loadVadManager() const;
    sonwright::OfflineDiarizerModels loadOfflineDiarizerModels(const std::stop_token& stop) const;

    mutable std::mutex mutex_;
    ModelGroup<sonwright::OfflineDiarizerModels> offlineDiarizer_;
    ModelGroup<std::shared_ptr<sonwright::VadManager>> vad_;

    std::mutex observersMutex_;
    // Serialises the observers' calls, so a wait never sees two texts at once.
    std::mutex notifyMutex_;
    std::unordered_map<Uuid, ProgressObserver> loadProgressObservers_;
};

}  // namespace quillmere
