#pragma once

#include "Audio/ChannelAudioSource.hpp"
#include "Audio/ModelsManagerPort.hpp"
#include "Audio/OrphanReabsorption.hpp"
#include "Core/Clock.hpp"
#include "Core/Task.hpp"
#include "Core/Uuid.hpp"
#include "Models/MeetingTranscript.hpp"
#include "Services/RetryWithBackoff.hpp"
#include "Sonwright/ASR/AsrModels.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerConfig.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerManager.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerModels.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"
#include "Sonwright/Shared/ParakeetEncoderPrecision.hpp"
#include "Transcription/ModelGroup.hpp"
#include "Transcription/ModelsManagerProgress.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonwright {
class VadManager;
struct VadConfig;
}  // namespace sonwright

namespace quillmere {

class EnvironmentSnapshot;
class MainQueue;
class ModelLoadProgressMonitor;
class SharedVocabulary;
class StreamingAsrWorker;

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

    // The offline diarizer's pre-clustering stage (segmentation and chunk embeddings) with given
    // settings and models, over a file or a 16 kHz sample source; a new engine diarizer each time.
    struct DiarizerExtraction {
        std::function<sonwright::OfflineDiarizerManager::PreClusteringResult(
            const sonwright::OfflineDiarizerConfig&, const sonwright::OfflineDiarizerModels&,
            const std::filesystem::path& audioFile, std::stop_token)>
            fromFile;
        std::function<sonwright::OfflineDiarizerManager::PreClusteringResult(
            const sonwright::OfflineDiarizerConfig&, const sonwright::OfflineDiarizerModels&,
            const sonwright::AudioSampleSource& source, double audioLoadingSeconds, std::stop_token)>
            fromSource;
        // The orphan reabsorption pass over a meeting's segments and audio.
        std::function<OrphanReabsorption::Result(const sonwright::OfflineDiarizerModels&,
                                                 std::vector<MeetingSpeakerSegment>, const ChannelAudioSource&,
                                                 std::stop_token)>
            reabsorbOrphans;
    };

    // One model set per channel of a meeting, loaded independently: the audio side's pair.
    using OfflineDiarizerModelPair = quillmere::OfflineDiarizerModelPair;

    // Runs an operation again after transient failures (RetryWithBackoff::run).
    using RetryRunner = std::function<void(int maxAttempts, int baseDelayMs, int maxDelayMs, const std::string& label,
                                           const RetryWithBackoff::ShouldRetry& shouldRetry,
                                           const std::function<void()>& operation, std::stop_token stop)>;

    // Where a whole joint model comes from, and how a joint folder is judged whole.
    struct JointModelSources {
        std::function<bool(const std::filesystem::path& jointFolder)> looksComplete;  // the decoder's rule
        // The copy the application carries in its resource bundle, if any.
        std::function<std::optional<std::filesystem::path>()> bundledJoint;
        // The model hub's JointDecision.mlmodelc of a variant ("int8-v2") into the repository
        // folder under `modelsDirectory`.
        std::function<void(const std::filesystem::path& modelsDirectory, const std::string& variant, std::stop_token)>
            fetchJoint;
        RetryRunner retry;

        static JointModelSources standard();
    };

    // The engine's recognition model set, version 3, in one variant of the encoder.
    struct AsrLoading {
        using Precision = sonwright::ParakeetEncoderPrecision;
        std::function<std::filesystem::path()> modelFolder;  // the engine's folder of the version-3 set
        std::function<bool(const std::filesystem::path& folder, Precision)> modelsExist;
        // Loads the set in the folder (AsrModels::load with no configuration or compute units).
        std::function<sonwright::AsrModels(const std::filesystem::path& folder, Precision,
                                           const sonwright::ProgressHandler&, std::stop_token)>
            load;
        // Downloads what is missing into the engine's folder; returns the folder.
        std::function<std::filesystem::path(Precision, const sonwright::ProgressHandler&, std::stop_token)> download;
    };

    // Which encoder variant this process loads, and its bookkeeping (AsrEncoderSelection).
    struct EncoderSelection {
        using Precision = sonwright::ParakeetEncoderPrecision;
        std::function<Precision()> precision;
        std::function<std::optional<Precision>()> overridePrecision;
        std::function<void(bool cached)> logSelection;
        // After a load: the precision loaded and its folder.
        std::function<void(Precision, const std::filesystem::path&)> noteLoaded;
        // This launch wants the int8-v2 encoder fetched in the background: the selection asks for
        // it, and the process is an ordinary launch (no test host, benchmark sandbox, precision
        // override, launch flag or MCP server).
        std::function<bool()> prefetchWanted;
        // The int8-v2 encoder was recorded ready and its files are present.
        std::function<bool()> targetReady;
        // Records it ready and forgets the discard count.
        std::function<void()> markTargetReady;
        std::function<void(const std::filesystem::path& modelsDirectory)> removePartialTarget;
        std::function<void(const std::filesystem::path& modelsDirectory)> recordVerificationFailure;
        std::function<void(const std::filesystem::path& encoder)> verifyEncoder;  // verifyEncoderLoads
    };

    // What heavy background model work waits for; read on the main thread.
    struct BackgroundWorkSignals {
        std::function<bool()> isConnected, isExpensive, isConstrained;  // NetworkMonitor::shared()
        std::function<std::optional<std::int64_t>()> freeBytes;         // freeBytes(the model folder)
        // The meeting recorder's state in its text form when it is not idle; none when idle.
        std::function<std::optional<std::string>()> meetingActivity;
        std::function<bool()> voiceInputActive;   // the dictation is starting or recording
        std::function<int()> postStopProcessing;  // PostStopProcessingTracker::activeCount
        std::function<bool()> memoryPressure;     // MemoryPressureMonitor::pressureShrinkActive
    };

    // The echo canceller's model file (LocalVQEModelLoader).
    struct EchoModelFile {
        std::function<bool()> isPresent;
        std::function<void()> ensureAvailable;  // downloads and verifies it when missing; throws
    };

    // The application's own decoder, for the start-up warm-up (AccelerateTdtDecoder).
    struct DecoderWarmup {
        std::function<void(const std::filesystem::path& modelDir)> prewarm;  // never fails
        // Builds a decoder (throws when it cannot) and returns its decode of one window.
        std::function<std::function<void(std::span<const float>)>(const sonwright::AsrModels&,
                                                                  const std::filesystem::path& modelDir)>
            build;
    };

    struct Dependencies {
        MainQueue* mainQueue = nullptr;                // MainQueue::shared()
        std::shared_ptr<Clock> clock;                  // the steady clock
        TelemetrySignal signal;                        // TelemetryService::shared().signal
        MakeVadManager makeVadManager;                 // the engine's VadManager
        std::function<float()> streamingVadThreshold;  // streamingVadThreshold()
        DiarizerLoading diarizer;
        DiarizerExtraction extraction;
        JointModelSources joint;  // JointModelSources::standard()
        AsrLoading asr;
        EncoderSelection encoderSelection;
        RetryRunner retry;  // RetryWithBackoff::run
        EchoModelFile echo;
        DecoderWarmup decoder;
        std::function<void()> warmUpTextEmbeddings;  // TextEmbeddingService::shared().warmUp
        BackgroundWorkSignals backgroundWork;
    };

    // The process's instance, made on first use and never released. `configureShared` (at
    // launch, before the first use) replaces the dependencies it is made with.
    static ModelsManager& shared();
    static void configureShared(Dependencies dependencies);

    explicit ModelsManager(Dependencies dependencies);
    // Cancels the loads in flight and waits for them to end.
    ~ModelsManager();
    ModelsManager(const ModelsManager&) = delete;
    ModelsManager& operator=(const ModelsManager&) = delete;

    // Main thread only.
    ModelsManagerProgress& progress() { return *progress_; }

    bool isOfflineDiarizerLoaded() const;
    // The recognition models are loaded.
    bool isLoaded() const;
    // The files of the selected encoder variant's set are on disk.
    bool hasCachedModels() const;

    // The process's recognition models (version 3), shared by every recognizer: loaded from the
    // model folder when its files are there, else downloaded first (3 attempts for transient
    // network errors); a folder that fails to load is deleted and downloaded once in the
    // fallback variant. The joint network is made whole before the set counts as loaded. Throws
    // the load's error (the next call loads again). `stop` ends only this caller's wait.
    std::shared_ptr<const sonwright::AsrModels> getAsrModels(const std::stop_token& stop = {});
    // Forgets the loaded set, cancels a load in flight and the encoder prefetch, and loads the
    // set afresh into an emptied model folder; when that fails the previous folder comes back
    // and the error is thrown.
    void redownloadASRModels(const std::stop_token& stop = {});
    // Start-up preparation: loads the recognition models while the echo canceller's model file is
    // fetched, prewarms the decoder's graphs, starts the diarizer, sentence-embedding and
    // voice-activity loads without waiting (a failure of these lands in
    // progress().optionalWarmupFailures) and decodes 1.5 s of silence. Throws when the recognition
    // models, the echo model file or the warm-up decoder cannot be had.
    void warmup(const std::stop_token& stop = {});
    // The wait before a meeting records: loads what a meeting needs (the recognition models and
    // the echo model file) and fails with MeetingWorkerError::modelLoadingTimeout once no progress
    // was seen for longer than `stallTimeout` seconds or the wait took longer than
    // `absoluteCeiling`; a load's own error fails it sooner. `onProgress` (any thread, possibly
    // concurrently) gets each progress text. A wait that ends leaves the loads it joined running
    // and holds nothing of them; a caller's `stop` ends it with CancellationError.
    void ensureModelsReady(double stallTimeout, double absoluteCeiling, const ProgressObserver& onProgress,
                           const std::stop_token& stop = {});

    // After a load: starts the background fetch of the int8-v2 encoder (after 120 s, in idle
    // windows) when this launch wants it and none was started in this process.
    void scheduleEncoderPrefetchIfNeeded();
    // The background fetch: waits for an idle window with network, downloads the int8-v2
    // encoder (3 attempts for transient errors), waits for an idle window again, verifies that
    // it loads and records it ready for the next launch. True when it is ready.
    bool runEncoderPrefetch(double initialDelay, const std::stop_token& stop = {});
    bool prefetchTargetEncoderNow(const std::stop_token& stop = {});
    // Waits (600 s between checks, 24 deferrals per run, counted in `waitsUsed`) until heavy model
    // work may run; false when the budget is spent or `stop` is requested.
    bool awaitIdleWindow(const std::string& purpose, bool needsNetwork, int& waitsUsed,
                         const std::stop_token& stop = {});
    // The meeting recorder's state as background work names it ("recording", `error("...")`);
    // none when it is idle.
    static std::optional<std::string> meetingActivity(const MeetingRecordingState& state);
    // Why heavy model work must wait now, if it must. Main thread.
    static std::optional<std::string> backgroundModelWorkBlockedReason(bool needsNetwork,
                                                                       const BackgroundWorkSignals& signals);

    // A streaming recognition worker for one channel, with a decoder of its own over the shared
    // models, the shared vocabulary and the voice-activity detector (without one when it cannot be
    // loaded: a warning, and the worker runs degraded). Throws the models' errors.
    std::shared_ptr<StreamingAsrWorker> createStreamingAsrWorker(sonwright::AudioSource source, bool deferDecodeOnFeed,
                                                                 const std::stop_token& stop = {});

    // The token vocabulary every streaming worker shares, built once from the loaded set.
    std::shared_ptr<const SharedVocabulary> getSharedVocabulary(const std::stop_token& stop = {});

    // The text a recognition-model download progress report becomes.
    static std::string progressText(const sonwright::DownloadProgress& progress);
    // Proves that a compiled encoder loads (CPU and neural engine) and runs one prediction: every
    // input whose name ends with "length" holds the largest dimension of all input shapes, the
    // rest zeros. Throws the runtime's error.
    static void verifyEncoderLoads(const std::filesystem::path& encoder);

    // The process's shared offline diarizer models, loaded at most once at a time; a set that
    // fails to load is deleted and rebuilt once. Throws the load's error (the next call loads
    // again). `stop` ends only this caller's wait.
    sonwright::OfflineDiarizerModels getOfflineDiarizerModels(const std::stop_token& stop = {});
    // Two sets loaded side by side for the two channels of a meeting, apart from the shared set.
    OfflineDiarizerModelPair makeFreshOfflineDiarizerModelPair(const std::stop_token& stop = {});
    // Forgets the shared set, cancels a load in flight and loads the set again into an emptied
    // diarizer folder; when that fails the previous folder comes back and the error is thrown.
    void redownloadOfflineDiarizerModels(const std::stop_token& stop = {});
    // Whether the diarizer's compiled models are on disk (reads the file system only).
    bool hasCachedOfflineDiarizerModels() const;

    // Segmentation and per-chunk speaker embeddings (no clustering) of a file, a channel source or
    // 16 kHz samples, with the meeting diarization settings and the given models or the shared
    // ones; a failed attempt is retried once after 150 ms with a new engine diarizer. The work
    // runs on the caller's thread, outside the manager's lock; `stop` cancels it.
    sonwright::OfflineDiarizerManager::PreClusteringResult
    runOfflineDiarizationExtractChunks(const std::filesystem::path& url,
                                       const std::optional<sonwright::OfflineDiarizerModels>& models,
                                       const std::stop_token& stop = {});
    sonwright::OfflineDiarizerManager::PreClusteringResult
    runOfflineDiarizationExtractChunks(std::shared_ptr<const ChannelAudioSource> audioSource,
                                       const std::optional<sonwright::OfflineDiarizerModels>& models,
                                       const std::stop_token& stop = {});
    sonwright::OfflineDiarizerManager::PreClusteringResult
    runOfflineDiarizationExtractChunks(std::vector<float> samples,
                                       const std::optional<sonwright::OfflineDiarizerModels>& models,
                                       const std::stop_token& stop = {});
    // Orphan reabsorption over a finished meeting's segments with the shared diarizer models.
    std::vector<MeetingSpeakerSegment> runOrphanReabsorption(std::vector<MeetingSpeakerSegment> segments,
                                                             std::vector<float> audio,
                                                             const std::stop_token& stop = {});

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

    // Makes sure "JointDecision.mlmodelc" in the recognition model folder is whole: installs the
    // application's copy, or fetches the variant's joint from the model hub (3 attempts for
    // transient network errors). Throws when neither works.
    static void ensureDecoderJointModel(const std::filesystem::path& folder,
                                        sonwright::ParakeetEncoderPrecision precision,
                                        const JointModelSources& sources = JointModelSources::standard(),
                                        const std::stop_token& stop = {});
    // Puts a copy of the joint folder `source` in place as `destination`/JointDecision.mlmodelc:
    // a hidden staging copy named with the process id, a completeness test, one move. Staging
    // leftovers are removed first; a failed install removes its staging copy and leaves the
    // existing joint as it was.
    static void installBundledJointModel(const std::filesystem::path& source, const std::filesystem::path& destination,
                                         const std::function<bool(const std::filesystem::path&)>& looksComplete = {});
    // Moves `directory` aside as "<directory>.redownload-backup", runs `fetch`, and on its failure
    // removes what it left and puts the old folder back (then rethrows). A backup whose folder is
    // gone (a restore that failed earlier) is the only copy: it is put back, never deleted.
    static void reloadWithRollback(const std::filesystem::path& directory, const std::function<void()>& fetch);
    // Free space on the volume of `url`'s parent folder; nothing when it cannot be read.
    static std::optional<std::int64_t> freeBytes(const std::filesystem::path& url);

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

    void loadLocalVQEWithHeartbeat(const std::shared_ptr<ModelLoadProgressMonitor>& monitor,
                                   const ProgressObserver& onProgress, const std::stop_token& stop) const;
    // Starts an optional load of the warm-up that reports its failure in optionalWarmupFailures.
    void startOptionalWarmupLoad(std::function<void()> load, std::string logPrefix, std::string entryName);

    // Runs `work` on the main queue with the progress object, if it still exists then.
    void onMain(std::function<void(ModelsManagerProgress&)> work) const;

    Dependencies deps_;
    std::shared_ptr<ModelsManagerProgress> progress_;

    std::shared_ptr<sonwright::VadManager> loadVadManager() const;
    GroupLoadPlan<std::shared_ptr<const sonwright::AsrModels>> planAsrLoad();
    sonwright::AsrModels loadAsrModels(bool cached, sonwright::ParakeetEncoderPrecision variant,
                                       const std::filesystem::path& folder, const std::stop_token& stop);
    sonwright::AsrModels downloadAndLoad(sonwright::ParakeetEncoderPrecision variant,
                                         const sonwright::ProgressHandler& handler, const std::stop_token& stop);
    sonwright::ParakeetEncoderPrecision fallbackVariant() const;
    // backgroundModelWorkBlockedReason on the main thread; none when `stop` came first.
    std::optional<std::optional<std::string>> askMainThread(bool needsNetwork, const std::stop_token& stop) const;
    // Cancels the background encoder prefetch, waits for it and forgets it.
    void cancelEncoderPrefetch();
    sonwright::OfflineDiarizerModels loadOfflineDiarizerModels(const std::stop_token& stop) const;
    // One extraction attempt under the retry rule, with the models given or the shared ones.
    sonwright::OfflineDiarizerManager::PreClusteringResult
    extractChunks(const std::string& label, const std::optional<sonwright::OfflineDiarizerModels>& models,
                  const std::function<sonwright::OfflineDiarizerManager::PreClusteringResult(
                      const sonwright::OfflineDiarizerModels&, const std::stop_token&)>& attempt,
                  const std::stop_token& stop);

    mutable std::mutex mutex_;
    // Set by the destructor: loads planned from then on end at once with CancellationError.
    bool closing_ = false;
    // The warm-up's optional loads, which outlive the warm-up but not the manager.
    std::vector<Task<void>> backgroundTasks_;
    ModelGroup<std::shared_ptr<const sonwright::AsrModels>> asr_;
    std::shared_ptr<const SharedVocabulary> sharedVocabulary_;
    Task<void> encoderPrefetchTask_;
    ModelGroup<sonwright::OfflineDiarizerModels> offlineDiarizer_;
    ModelGroup<std::shared_ptr<sonwright::VadManager>> vad_;

    std::mutex observersMutex_;
    // Serialises the observers' calls, so a wait never sees two texts at once.
    std::mutex notifyMutex_;
    std::unordered_map<Uuid, ProgressObserver> loadProgressObservers_;
};

}  // namespace quillmere
