#include "Transcription/ModelsManager.hpp"

#include "Audio/MeetingWorkerError.hpp"
#include "Core/Cancellation.hpp"
#include "Transcription/ModelLoadProgressMonitor.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/Signposts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <vector>

namespace quillmere {

namespace {

// The first outcome of several pieces of work that run side by side: nullptr for a success,
// else the error. Later outcomes are ignored.
class FirstOutcome {
public:
    void finish(std::exception_ptr outcome) {
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
            outcome_ = std::move(outcome);
        }
        cv_.notify_all();
    }
    // The outcome, once there is one; CancellationError when `stop` is requested first.
    std::exception_ptr wait(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [this] { return done_; });
        if (!done_) throw CancellationError();
        return outcome_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool done_ = false;
    std::exception_ptr outcome_;
};

// Runs `body` on the task pool and records how it ended.
Task<void> runInto(const std::shared_ptr<FirstOutcome>& outcome, std::function<void()> body) {
    return Task<void>::run([outcome, body = std::move(body)] {
        try {
            body();
            outcome->finish(nullptr);
        } catch (...) {
            outcome->finish(std::current_exception());
        }
    });
}

// Stops `source` when `stop` is requested, for as long as it lives.
struct StopLink {
    StopLink(const std::stop_token& stop, std::stop_source& source)
        : callback(stop, [&source] { source.request_stop(); }) {}
    std::stop_callback<std::function<void()>> callback;
};

constexpr std::size_t kWarmupSamples = 24000;  // 1.5 s of silence at 16 kHz

}  // namespace

void ModelsManager::warmup(const std::stop_token& stop) {
    Signposts::Interval interval("modelLoad");
    const auto start = deps_.clock->now();
    const auto folder = deps_.asr.modelFolder();

    // The echo model file is fetched while the recognition models load.
    auto echo = std::make_shared<FirstOutcome>();
    std::stop_source echoStop;
    StopLink echoLink(stop, echoStop);
    auto echoTask = runInto(echo, deps_.echo.ensureAvailable);
    std::shared_ptr<const sonwright::AsrModels> models;
    try {
        models = getAsrModels(stop);
    } catch (...) {
        echoStop.request_stop();
        throw;
    }
    deps_.decoder.prewarm(folder);
    if (auto error = echo->wait(echoStop.get_token())) std::rethrow_exception(error);

    startOptionalWarmupLoad([this] { (void)getOfflineDiarizerModels(); },
                            "Offline diarizer warmup failed (non-fatal): ", "Speaker diarization");
    {
        std::lock_guard lock(mutex_);
        if (!closing_) backgroundTasks_.push_back(Task<void>::run(deps_.warmUpTextEmbeddings));
    }
    startOptionalWarmupLoad([this] { (void)getVadManager(); },
                            "VAD warmup failed (non-fatal): ", "Voice activity detection");

    const auto decode = deps_.decoder.build(*models, deps_.asr.modelFolder());
    const std::vector<float> silence(kWarmupSamples, 0.0f);
    try {
        decode(silence);
    } catch (...) {
        // The warm-up window only brings the decoder's first-use work forward; its result does not matter.
    }
    Log::models().debug([&] {
        const double seconds = std::chrono::duration<double>(deps_.clock->now() - start).count();
        return fmt::format("\u23F1\uFE0F  All models prewarmed (ASR + BNNS + ANE) in {:.3f}s", seconds);
    });
}

void ModelsManager::startOptionalWarmupLoad(std::function<void()> load, std::string logPrefix, std::string entryName) {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    backgroundTasks_.push_back(Task<void>::run(
        [this, load = std::move(load), logPrefix = std::move(logPrefix), entryName = std::move(entryName)] {
            try {
                load();
            } catch (...) {
                const std::string description = localizedDescription(std::current_exception());
                Log::models().warning(logPrefix + description, true);
                onMain([entry = entryName + " (" + description + ")"](ModelsManagerProgress& progress) {
                    auto failures = progress.optionalWarmupFailures.get();
                    failures.push_back(entry);
                    progress.optionalWarmupFailures = std::move(failures);
                });
            }
        }));
    // Finished ones need no waiting for.
    std::erase_if(backgroundTasks_, [](const Task<void>& task) { return task.isReady(); });
}

void ModelsManager::ensureModelsReady(double stallTimeout, double absoluteCeiling, const ProgressObserver& onProgress,
                                      const std::stop_token& stop) {
    if (isLoaded() && deps_.echo.isPresent()) return;

    auto monitor = std::make_shared<ModelLoadProgressMonitor>(*deps_.clock);
    const Uuid observer = addLoadProgressObserver([monitor, onProgress](const std::string& text) {
        monitor->noteProgress();
        if (onProgress) onProgress(text);
    });
    struct ObserverRemoval {
        ModelsManager& manager;
        Uuid id;
        ~ObserverRemoval() { manager.removeLoadProgressObserver(id); }
    } removal{*this, observer};

    std::stop_source group;
    StopLink link(stop, group);
    auto first = std::make_shared<FirstOutcome>();
    auto loader = runInto(first, [this, monitor, onProgress, token = group.get_token()] {
        std::stop_source echoStop;
        StopLink echoLink(token, echoStop);
        auto echo = Task<void>::run([this, monitor, onProgress, echoToken = echoStop.get_token()] {
            loadLocalVQEWithHeartbeat(monitor, onProgress, echoToken);
        });
        try {
            (void)getAsrModels(token);
        } catch (...) {
            echoStop.request_stop();
            echo.wait();
            throw;
        }
        echo.get();
    });
    auto watchdog = runInto(first, [monitor, stallTimeout, absoluteCeiling, clock = deps_.clock,
                                    token = group.get_token()] {
        while (true) {
            sleepFor(0.5, token, *clock);
            if (monitor->secondsSinceProgress() > stallTimeout) {
                Log::models().warning(fmt::format("Model load stalled: no progress for {:.1f}s (stallTimeout={:.0f}s)",
                                                  monitor->secondsSinceProgress(), stallTimeout),
                                      true);
                throw MeetingWorkerError::modelLoadingTimeout();
            }
            if (monitor->secondsSinceStart() > absoluteCeiling) {
                Log::models().warning(fmt::format("Model load exceeded absolute ceiling {:.0f}s", absoluteCeiling),
                                      true);
                throw MeetingWorkerError::modelLoadingTimeout();
            }
        }
    });
    std::exception_ptr outcome;
    try {
        outcome = first->wait(stop);
    } catch (...) {
        outcome = std::current_exception();
    }
    // The other child ends too. The loads it was waiting for go on for whoever else waits; this
    // wait keeps nothing of them.
    group.request_stop();
    loader.wait();
    watchdog.wait();
    if (outcome) std::rethrow_exception(outcome);
}

void ModelsManager::loadLocalVQEWithHeartbeat(const std::shared_ptr<ModelLoadProgressMonitor>& monitor,
                                              const ProgressObserver& onProgress, const std::stop_token& stop) const {
    if (deps_.echo.isPresent()) {
        deps_.echo.ensureAvailable();
        return;
    }
    // The download belongs to the echo model's loader, shared by every caller: this wait only
    // stops waiting for it.
    auto download = std::make_shared<FirstOutcome>();
    (void)runInto(download, deps_.echo.ensureAvailable);
    std::stop_source beats;
    auto heartbeat = Task<void>::run([monitor, onProgress, clock = deps_.clock, token = beats.get_token()] {
        try {
            while (true) {
                monitor->noteProgress();
                if (onProgress) onProgress("Downloading audio enhancement model\u2026");
                sleepFor(2.0, token, *clock);
            }
        } catch (const CancellationError&) {}
    });
    std::exception_ptr outcome;
    try {
        outcome = download->wait(stop);
    } catch (...) {
        outcome = std::current_exception();
    }
    beats.request_stop();
    heartbeat.wait();
    if (outcome) std::rethrow_exception(outcome);
}

}  // namespace quillmere
