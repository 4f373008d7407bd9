#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Core/Cancellation.hpp"
#include "Core/Task.hpp"
#include "Sonwright/support/TinyTransducer.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Transcription/ProvisioningFixture.hpp"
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

using testing::AsrProvisioningTest;
using testing::Kind;
using testing::Precision;
using testing::TransientError;

TEST_F(AsrProvisioningTest, ConcurrentCallersShareOneDownloadAndOneProgressSequence) {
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
    present(Precision::int8);
    EXPECT_EQ(manager().getAsrModels()->vocabulary.at(0), "load1");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"selection cached", "load int8", "noted int8"}));
    EXPECT_EQ(phaseKinds(), (std::vector<Kind>{Kind::loading, Kind::ready}));
    EXPECT_TRUE(log.anyContains("INFO|models|Loading cached ASR models from " + folder().string() + "\u2026"));
    EXPECT_TRUE(log.anyContains("DEBUG|models|\u23F1\uFE0F  ModelsManager prepared ASR models in "));
}

TEST_F(AsrProvisioningTest, AFolderThatFailsToLoadIsDeletedAndDownloadedOnceInTheFallbackVariant) {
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
