#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Core/Cancellation.hpp"
#include "Core/Task.hpp"
#include "Sonwright/support/TinyTransducer.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Transcription/ModelsManagerTestSupport.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <stdexcept>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Precision = sonwright::ParakeetEncoderPrecision;
using Kind = ModelsLoadPhase::Kind;

// A failure the fake retry runner treats as transient, as a dropped connection would be.
struct TransientError : std::runtime_error {
    TransientError() : std::runtime_error("The network connection was lost.") {}
};

// A recognition model folder on disk whose variants are marker files; each load hands out a set
// whose vocabulary names the load.
class AsrProvisioningTest : public testing::ModelsManagerFixture {
protected:
    AsrProvisioningTest() {
        auto deps = dependencies();
        deps.asr.modelFolder = [this] { return folder(); };
        deps.asr.modelsExist = [this](const fs::path& at, Precision p) {
            EXPECT_EQ(at, folder());
            return fs::exists(at / p.rawValue());
        };
        deps.asr.download = [this](Precision p, const sonwright::ProgressHandler& handler, std::stop_token stop) {
            record("download " + p.rawValue());
            handler({0.1, sonwright::DownloadPhase::downloading(3, 7)});
            hold(stop);
            if (downloadError) std::rethrow_exception(downloadError);
            fs::create_directories(folder());
            std::ofstream(folder() / p.rawValue()) << "x";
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
        manager_ = std::make_unique<ModelsManager>(deps);
        phaseConnection =
            manager_->progress().phase.changed.connect([this](const ModelsLoadPhase& p) { phases.push_back(p); });
    }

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
    std::vector<Kind> phaseKinds() {
        main.drain();
        std::vector<Kind> kinds;
        for (const auto& p : phases) kinds.push_back(p.kind());
        return kinds;
    }

    testing::TempDir dir;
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
    SignalConnection phaseConnection;
};

TEST_F(AsrProvisioningTest, ConcurrentCallersShareOneDownloadAndOneProgressSequence) {
    testing::CapturedLog log;
    holding = true;
    auto first = Task<std::shared_ptr<const sonwright::AsrModels>>::run([this] { return manager().getAsrModels(); });
    awaitHeld(1);
    auto second = Task<std::shared_ptr<const sonwright::AsrModels>>::run([this] { return manager().getAsrModels(); });
    testing::eventually([&] { return log.anyContains("ASR model load in progress, waiting"); });
    release();
    const auto models = first.get();
    EXPECT_EQ(second.get(), models);
    EXPECT_EQ(manager().getAsrModels(), models);
    EXPECT_TRUE(manager().isLoaded());
    // Nothing was on disk: the fallback variant is downloaded.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"selection download", "retry 3 500 8000 ASRModels.download",
                                                    "download int8-v2", "load int8-v2", "noted int8-v2"}));
    EXPECT_EQ(phaseKinds(), (std::vector<Kind>{Kind::downloading, Kind::ready}));
    EXPECT_EQ(manager().progress().progress.get(), 1.0);
}

TEST_F(AsrProvisioningTest, ADownloadReportsItsProgressTexts) {
    const struct {
        sonwright::DownloadPhase phase;
        const char* text;
    } cases[] = {{sonwright::DownloadPhase::downloading(0, 0), "Downloading speech models\u2026"},
                 {sonwright::DownloadPhase::downloading(3, 7), "Downloading speech models (3/7)\u2026"},
                 {sonwright::DownloadPhase::compiling("Encoder"), "Compiling Encoder\u2026"},
                 {sonwright::DownloadPhase::compiling(""), "Finalizing speech models\u2026"},
                 {sonwright::DownloadPhase::listing(), "Preparing speech models\u2026"}};
    for (const auto& c : cases) EXPECT_EQ(ModelsManager::progressText({0.5, c.phase}), c.text);
}

TEST_F(AsrProvisioningTest, AFailedLoadReachesEveryWaiterOnceReportedAndTheNextCallLoadsAgain) {
    testing::CapturedLog log;
    holding = true;
    downloadError = std::make_exception_ptr(std::runtime_error("hub unreachable"));
    auto first = Task<std::shared_ptr<const sonwright::AsrModels>>::run([this] { return manager().getAsrModels(); });
    awaitHeld(1);
    auto second = Task<std::shared_ptr<const sonwright::AsrModels>>::run([this] { return manager().getAsrModels(); });
    testing::eventually([&] { return log.anyContains("ASR model load in progress, waiting"); });
    release();
    for (auto* caller : {&first, &second}) {
        try {
            caller->get();
            FAIL() << "the load should fail";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "hub unreachable");
        }
    }
    const auto events = telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second.at("op"), "download");
    EXPECT_EQ(phaseKinds(), (std::vector<Kind>{Kind::downloading, Kind::failed}));
    EXPECT_EQ(phases.back(), ModelsLoadPhase::failed("hub unreachable"));
    EXPECT_EQ(manager().progress().progress.get(), 0.0);
    downloadError = nullptr;
    EXPECT_NE(manager().getAsrModels(), nullptr);
    EXPECT_EQ(phaseKinds().back(), Kind::ready);
}

TEST_F(AsrProvisioningTest, FilesOfTheSelectedVariantAreLoadedFromDisk) {
    testing::CapturedLog log;
    present(Precision::int8);
    EXPECT_EQ(manager().getAsrModels()->vocabulary.at(0), "load1");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"selection cached", "load int8", "noted int8"}));
    EXPECT_EQ(phaseKinds(), (std::vector<Kind>{Kind::loading, Kind::ready}));
    EXPECT_TRUE(log.anyContains("INFO|models|Loading cached ASR models from " + folder().string() + "\u2026"));
    EXPECT_TRUE(log.anyContains("DEBUG|models|\u23F1\uFE0F  ModelsManager prepared ASR models in "));
}

TEST_F(AsrProvisioningTest, AFolderThatFailsToLoadIsDeletedAndDownloadedOnceInTheFallbackVariant) {
    testing::CapturedLog log;
    present(Precision::int8);
    std::ofstream(folder() / "stale.bin") << "x";
    loadErrors = 1;
    EXPECT_EQ(manager().getAsrModels()->vocabulary.at(0), "load2");
    EXPECT_FALSE(fs::exists(folder() / "stale.bin"));
    EXPECT_EQ(recorded(),
              (std::vector<std::string>{"selection cached", "load int8", "retry 3 500 8000 ASRModels.download",
                                        "download int8-v2", "load int8-v2", "noted int8-v2"}));
    EXPECT_EQ(phaseKinds(), (std::vector<Kind>{Kind::loading, Kind::downloading, Kind::ready}));
    EXPECT_TRUE(log.anyContains("ERROR|models|\u274C Cached ASR model load failed \u2014 deleting cache and "
                                "re-downloading once: runtime_error(model does not load)"));
}

TEST_F(AsrProvisioningTest, AFailedFallbackAfterABrokenFolderIsReportedAsACacheLoad) {
    present(Precision::int8);
    loadErrors = 1;
    downloadError = std::make_exception_ptr(std::runtime_error("offline"));
    EXPECT_THROW(manager().getAsrModels(), std::runtime_error);
    const auto events = telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second.at("op"), "cache_load");
}

TEST_F(AsrProvisioningTest, ATransientFailureRepeatsBothTheDownloadAndTheLoad) {
    loadErrors = 1;
    loadError = std::make_exception_ptr(TransientError());
    EXPECT_NE(manager().getAsrModels(), nullptr);
    EXPECT_EQ(recorded(),
              (std::vector<std::string>{"selection download", "retry 3 500 8000 ASRModels.download", "download int8-v2",
                                        "load int8-v2", "download int8-v2", "load int8-v2", "noted int8-v2"}));
}

TEST_F(AsrProvisioningTest, ARedownloadCancelsTheRunningLoadAndLoadsAfresh) {
    holding = true;
    auto abandoned =
        Task<std::shared_ptr<const sonwright::AsrModels>>::run([this] { return manager().getAsrModels(); });
    awaitHeld(1);
    auto redownload = Task<void>::run([this] { manager().redownloadASRModels(); });
    EXPECT_THROW(abandoned.get(), CancellationError);
    awaitHeld(2);  // the re-download's own fetch
    release();
    redownload.get();
    EXPECT_EQ(manager().getAsrModels()->vocabulary.at(0), "load1");
    EXPECT_EQ(loads.load(), 1);
    // The abandoned load is reported, but leaves the progress to the new one.
    EXPECT_EQ(telemetry.events().size(), 1u);
    EXPECT_EQ(phaseKinds().back(), Kind::ready);
}

TEST_F(AsrProvisioningTest, AFailedRedownloadPutsThePreviousFolderBack) {
    present(Precision::int8);
    std::ofstream(folder() / "Encoder.mlmodelc") << "previous";
    const auto old = manager().getAsrModels();
    const auto vocabulary = manager().getSharedVocabulary();
    EXPECT_EQ(manager().getSharedVocabulary(), vocabulary);
    EXPECT_EQ(*(*vocabulary)[0], "load1");
    downloadError = std::make_exception_ptr(std::runtime_error("offline"));
    EXPECT_THROW(manager().redownloadASRModels(), std::runtime_error);
    EXPECT_TRUE(fs::exists(folder() / "int8"));
    EXPECT_TRUE(fs::exists(folder() / "Encoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(dir / "parakeet-v3.redownload-backup"));
    EXPECT_FALSE(manager().isLoaded());
    // The fetch started with an empty folder: a download of the fallback variant.
    EXPECT_EQ(recorded().back(), "download int8-v2");
    downloadError = nullptr;
    EXPECT_NE(manager().getSharedVocabulary(), vocabulary);
}

TEST(EncoderVerificationTest, AnEncoderThatLoadsRunsOnePrediction) {
    testing::TempDir dir;
    sonwright::testing::writeTinyTransducer(dir.path());
    EXPECT_NO_THROW(ModelsManager::verifyEncoderLoads(dir / "Encoder.mlmodelc"));
    EXPECT_ANY_THROW(ModelsManager::verifyEncoderLoads(dir / "Missing.mlmodelc"));
}

}  // namespace
}  // namespace quillmere
