#pragma once

#include "Core/MainQueue.hpp"
#include "Sonwright/VAD/VadManager.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Transcription/ModelsManagerTestSupport.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere::testing {

namespace fs = std::filesystem;
using Precision = sonwright::ParakeetEncoderPrecision;
using Kind = ModelsLoadPhase::Kind;

// A models manager over fake engines: a recognition model folder on disk whose variants are marker
// files (each load hands out a set whose vocabulary names the load), an echo model file, a decoder,
// a voice-activity detector and diarizer models, each of which can be told to fail or (the
// download and the echo file) to wait. Its clock is a SleeperClock; the main queue has its own.
// A failure the fake retry runner treats as transient, as a dropped connection would be.
struct TransientError : std::runtime_error {
    TransientError() : std::runtime_error("The network connection was lost.") {}
};

// A recognition model folder on disk whose variants are marker files; each load hands out a set
// whose vocabulary names the load.
class ProvisioningFixture : public ::testing::Test {
protected:
    ProvisioningFixture() {
        ModelsManager::Dependencies deps;
        deps.mainQueue = &main;
        deps.clock = clock;
        deps.signal = telemetry.sink();
        deps.asr.modelFolder = [this] { return folder(); };
        deps.asr.modelsExist = [this](const fs::path& at, Precision p) {
            EXPECT_EQ(at, folder());
            return fs::exists(at / p.rawValue());
        };
        deps.asr.download = [this](Precision p, const sonwright::ProgressHandler& handler, std::stop_token stop) {
            record("download " + p.rawValue());
            {
                std::lock_guard lock(mutex);
                lastHandler = handler;
            }
            if (handler) handler({0.1, sonwright::DownloadPhase::downloading(3, 7)});
            hold(stop);
            if (downloadError) std::rethrow_exception(downloadError);
            fs::create_directories(folder());
            std::ofstream(folder() / p.rawValue()) << "x";
            if (afterDownload) afterDownload();
            return folder();
        };
        deps.asr.load = [this](const fs::path& at, Precision p, const sonwright::ProgressHandler&, std::stop_token) {
            const int n = ++loads;
            record("load " + p.rawValue());
            if (loadErrors > 0) {
                --loadErrors;
                std::rethrow_exception(loadError);
            }
            EXPECT_EQ(at, folder());
            sonwright::AsrModels models;
            models.vocabulary[0] = "load" + std::to_string(n);
            return models;
        };
        deps.encoderSelection.precision = [this] { return wanted; };
        deps.encoderSelection.overridePrecision = [] { return std::optional<Precision>(); };
        deps.encoderSelection.logSelection = [this](bool cached) {
            record(cached ? "selection cached" : "selection download");
        };
        deps.encoderSelection.noteLoaded = [this](Precision p, const fs::path&) { record("noted " + p.rawValue()); };
        deps.encoderSelection.prefetchWanted = [this] { return prefetchWanted.load(); };
        deps.encoderSelection.targetReady = [this] { return targetReady.load(); };
        deps.encoderSelection.markTargetReady = [this] { record("mark ready"); };
        deps.encoderSelection.removePartialTarget = [this](const fs::path&) { record("remove partial target"); };
        deps.encoderSelection.recordVerificationFailure = [this](const fs::path&) { record("verification failure"); };
        deps.encoderSelection.verifyEncoder = [this](const fs::path& encoder) {
            record("verify " + encoder.filename().string());
            if (verifyError) std::rethrow_exception(verifyError);
        };
        deps.backgroundWork.isConnected = [this] { return connected; };
        deps.backgroundWork.isExpensive = [] { return false; };
        deps.backgroundWork.isConstrained = [] { return false; };
        deps.backgroundWork.freeBytes = [this] { return freeSpace; };
        deps.backgroundWork.meetingActivity = [this] { return meeting; };
        deps.backgroundWork.voiceInputActive = [] { return false; };
        deps.backgroundWork.postStopProcessing = [] { return 0; };
        deps.backgroundWork.memoryPressure = [] { return false; };
        deps.joint.looksComplete = [](const fs::path&) { return true; };
        deps.retry = [this](int attempts, int base, int cap, const std::string& label,
                            const RetryWithBackoff::ShouldRetry&, const std::function<void()>& operation,
                            std::stop_token) {
            record("retry " + std::to_string(attempts) + " " + std::to_string(base) + " " + std::to_string(cap) + " " +
                   label);
            for (int attempt = 1;; ++attempt) {
                try {
                    return operation();
                } catch (const TransientError&) {
                    if (attempt == attempts) throw;
                }
            }
        };
        deps.echo.isPresent = [this] { return echoPresent.load(); };
        deps.echo.ensureAvailable = [this] {
            ++echoCalls;
            struct Done {
                std::atomic<int>& calls;
                ~Done() { --calls; }
            } done{echoCalls};
            record("echo");
            if (holdEcho) echoGate.wait();
            if (echoError) std::rethrow_exception(echoError);
            echoPresent = true;
        };
        deps.decoder.prewarm = [this](const fs::path&) { record("prewarm"); };
        deps.decoder.build = [this](const sonwright::AsrModels&, const fs::path&) {
            record("build decoder");
            if (buildError) std::rethrow_exception(buildError);
            return std::function<void(std::span<const float>)>([this](std::span<const float> samples) {
                record("decode " + std::to_string(samples.size()));
                if (decodeError) std::rethrow_exception(decodeError);
            });
        };
        deps.warmUpTextEmbeddings = [] {};
        deps.makeVadManager = [this](const sonwright::VadConfig&) -> std::shared_ptr<sonwright::VadManager> {
            ++vadLoads;
            if (vadError) std::rethrow_exception(vadError);
            return std::make_shared<sonwright::VadManager>(sonwright::VadConfig{},
                                                           std::shared_ptr<const runtime::Model>{});
        };
        deps.diarizer.prepareModels = [](std::stop_token) {};
        deps.diarizer.loadModels = [this](const fs::path&, std::stop_token) {
            ++diarizerLoads;
            if (diarizerError) std::rethrow_exception(diarizerError);
            return sonwright::OfflineDiarizerModels{};
        };
        deps.diarizer.modelsDirectory = [this] { return dir.path(); };
        deps.diarizer.diarizerDirectory = [this] { return dir / "diarizer"; };
        dependencies_ = deps;
        rebuild();
    }

    // A new manager over the same fakes.
    void rebuild() {
        phaseConnection.disconnect();
        manager_ = std::make_unique<ModelsManager>(dependencies_);
        phaseConnection =
            manager_->progress().phase.changed.connect([this](const ModelsLoadPhase& p) { phases.push_back(p); });
    }

    ~ProvisioningFixture() override {
        // Nothing the test left waiting may outlive it.
        echoGate.open();
        release();
        manager_.reset();
        // An echo download a wait stopped waiting for still finishes on its own thread.
        eventually([this] { return echoCalls.load() == 0; });
    }
    ModelsManager& manager() { return *manager_; }

    fs::path folder() const { return dir / "parakeet-v3"; }
    void present(Precision p) {
        fs::create_directories(folder());
        std::ofstream(folder() / p.rawValue()) << "x";
    }
    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Downloads wait here while `holding` until released or cancelled.
    void hold(const std::stop_token& stop) {
        std::unique_lock lock(mutex);
        ++held;
        cv.notify_all();
        cv.wait(lock, stop, [this] { return !holding; });
        if (holding) throw CancellationError();
    }
    void awaitHeld(int count) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return held >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        holding = false;
        cv.notify_all();
    }
    // Reports download progress as the engine would, from the test's thread.
    void publishProgress(const sonwright::DownloadProgress& progress) {
        sonwright::ProgressHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = lastHandler;
        }
        handler(progress);
    }
    std::vector<Kind> phaseKinds() {
        main.drain();
        std::vector<Kind> kinds;
        for (const auto& p : phases) kinds.push_back(p.kind());
        return kinds;
    }

    // First in, last out: everything the manager's background work logs lands here.
    CapturedLog log;
    std::shared_ptr<ManualClock> mainClock = std::make_shared<ManualClock>();
    MainQueue main{mainClock};
    std::shared_ptr<SleeperClock> clock = std::make_shared<SleeperClock>();
    RecordedTelemetry telemetry;
    TempDir dir;
    Gate echoGate;
    std::atomic<bool> holdEcho{false};
    std::atomic<int> echoCalls{0};
    std::atomic<bool> echoPresent{true};
    std::exception_ptr echoError, buildError, decodeError, vadError, diarizerError;
    std::atomic<int> vadLoads{0}, diarizerLoads{0};
    std::atomic<bool> prefetchWanted{false}, targetReady{false};
    std::exception_ptr verifyError;
    std::function<void()> afterDownload;  // on the downloading thread
    // Read on the main thread (the test's own).
    bool connected = true;
    std::optional<std::int64_t> freeSpace = std::int64_t{1} << 40;
    std::optional<std::string> meeting;
    ModelsManager::Dependencies dependencies_;
    std::unique_ptr<ModelsManager> manager_;
    Precision wanted = Precision::int8;
    std::atomic<int> loads{0};
    int loadErrors = 0;
    std::exception_ptr loadError = std::make_exception_ptr(std::runtime_error("model does not load"));
    std::exception_ptr downloadError;
    std::mutex mutex;
    std::condition_variable_any cv;
    bool holding = false;
    int held = 0;
    std::vector<std::string> calls;
    std::vector<ModelsLoadPhase> phases;
    sonwright::ProgressHandler lastHandler;
    SignalConnection phaseConnection;
};

using AsrProvisioningTest = ProvisioningFixture;

}  // namespace quillmere::testing
