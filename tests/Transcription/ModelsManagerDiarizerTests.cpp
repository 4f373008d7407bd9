#include "Audio/EnvironmentSnapshot.hpp"
#include "Core/Cancellation.hpp"
#include "Core/Task.hpp"
#include "Transcription/ModelKind.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Transcription/ModelsManagerTestSupport.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::Gate;

// The diarizer repository folder inside a temporary models folder; each load hands out a set
// marked with its number.
class DiarizerProvisioningTest : public testing::ModelsManagerFixture {
protected:
    ModelsManager& managerWith(std::function<void(int load)> behaviour) {
        auto deps = dependencies();
        deps.diarizer.prepareModels = [this](std::stop_token) {
            fs::create_directories(diarizerFolder());
            std::ofstream(diarizerFolder() / "Segmentation.mlmodelc");
        };
        deps.diarizer.loadModels = [this, behaviour](const fs::path& folder, std::stop_token stop) {
            EXPECT_EQ(folder, dir.path());
            const int load = ++loads;
            if (hold) hold(stop);
            if (behaviour) behaviour(load);
            sonwright::OfflineDiarizerModels models;
            models.pldaPsi = {static_cast<double>(load)};
            return models;
        };
        deps.diarizer.modelsDirectory = [this] { return dir.path(); };
        deps.diarizer.diarizerDirectory = [this] { return diarizerFolder(); };
        manager_ = std::make_unique<ModelsManager>(deps);
        return *manager_;
    }
    fs::path diarizerFolder() const { return dir / "diarizer"; }

    testing::TempDir dir;
    std::atomic<int> loads{0};
    std::function<void(std::stop_token)> hold;
};

TEST_F(DiarizerProvisioningTest, ConcurrentCallsShareOneLoadAndLaterCallsUseTheCache) {
    testing::CapturedLog log;
    Gate gate;
    auto& models = managerWith([&](int) { gate.wait(); });
    auto first = Task<sonwright::OfflineDiarizerModels>::run([&] { return models.getOfflineDiarizerModels(); });
    gate.awaitArrivals(1);
    auto second = Task<sonwright::OfflineDiarizerModels>::run([&] { return models.getOfflineDiarizerModels(); });
    gate.open();
    EXPECT_EQ(first.get().pldaPsi, std::vector<double>{1});
    EXPECT_EQ(second.get().pldaPsi, std::vector<double>{1});
    EXPECT_TRUE(models.isOfflineDiarizerLoaded());
    const auto linesBefore = log.lines().size();
    EXPECT_EQ(models.getOfflineDiarizerModels().pldaPsi, std::vector<double>{1});
    EXPECT_EQ(log.lines().size(), linesBefore);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(log.matching("INFO|models|Loading offline diarization models\u2026").size(), 1u);
}

TEST_F(DiarizerProvisioningTest, ABrokenSetIsDeletedAndRebuiltOnce) {
    testing::CapturedLog log;
    auto& models = managerWith([](int load) {
        if (load == 1) throw std::runtime_error("segmentation model does not load");
    });
    fs::create_directories(diarizerFolder());
    std::ofstream(diarizerFolder() / "stale.bin") << "x";
    EXPECT_EQ(models.getOfflineDiarizerModels().pldaPsi, std::vector<double>{2});
    EXPECT_FALSE(fs::exists(diarizerFolder() / "stale.bin"));
    EXPECT_EQ(log.matching("ERROR|models|\u274C Offline diarizer load failed \u2014 deleting cached models and "
                           "rebuilding once: runtime_error(segmentation model does not load)")
                  .size(),
              1u);
    EXPECT_EQ(log.matching("DEBUG|models|ModelsManager prepared Offline Diarization models in ").size(), 1u);
    EXPECT_TRUE(telemetry.events().empty());
}

TEST_F(DiarizerProvisioningTest, TwoFailedAttemptsReachTheCallerAndTheNextCallStartsAfresh) {
    testing::CapturedLog log;
    auto& models = managerWith([](int load) { throw std::runtime_error("attempt " + std::to_string(load)); });
    try {
        models.getOfflineDiarizerModels();
        FAIL() << "the load should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "attempt 2");
    }
    const auto events = telemetry.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second.at("model"), "diarizer");
    EXPECT_FALSE(models.isOfflineDiarizerLoaded());
    EXPECT_THROW(models.getOfflineDiarizerModels(), std::runtime_error);
    EXPECT_EQ(loads.load(), 4);
    EXPECT_EQ(log.matching("Offline diarizer load failed").size(), 2u);
}

TEST_F(DiarizerProvisioningTest, ACancelledLoadDeletesNothingAndIsNotRebuilt) {
    testing::CapturedLog log;
    auto& models = managerWith([](int) { throw CancellationError(); });
    fs::create_directories(diarizerFolder());
    std::ofstream(diarizerFolder() / "Segmentation.mlmodelc") << "x";
    EXPECT_THROW(models.getOfflineDiarizerModels(), CancellationError);
    EXPECT_TRUE(fs::exists(diarizerFolder() / "Segmentation.mlmodelc"));
    EXPECT_EQ(loads.load(), 1);
    EXPECT_FALSE(log.anyContains("Offline diarizer load failed"));
    EXPECT_EQ(telemetry.events().size(), 1u);
}

TEST_F(DiarizerProvisioningTest, FreshPairLoadsTwoSetsApartFromTheSharedOne) {
    auto& models = managerWith(nullptr);
    EXPECT_EQ(models.getOfflineDiarizerModels().pldaPsi, std::vector<double>{1});
    const auto pair = models.makeFreshOfflineDiarizerModelPair();
    EXPECT_EQ(loads.load(), 3);
    EXPECT_NE(pair.mic.pldaPsi, pair.system.pldaPsi);
    EXPECT_EQ(models.getOfflineDiarizerModels().pldaPsi, std::vector<double>{1});
}

TEST_F(DiarizerProvisioningTest, FreshPairFailsWithTheFirstChannelsError) {
    auto& models = managerWith([](int) { throw std::runtime_error("no models"); });
    EXPECT_THROW(models.makeFreshOfflineDiarizerModelPair(), std::runtime_error);
    EXPECT_TRUE(telemetry.events().empty());
}

TEST_F(DiarizerProvisioningTest, CompiledModelsOnDiskAreFoundByTheirFolderSuffix) {
    auto& models = managerWith(nullptr);
    EXPECT_FALSE(models.hasCachedOfflineDiarizerModels());  // no folder
    fs::create_directories(diarizerFolder());
    EXPECT_FALSE(models.hasCachedOfflineDiarizerModels());
    std::ofstream(diarizerFolder() / "plda-parameters.json") << "{}";
    EXPECT_FALSE(models.hasCachedOfflineDiarizerModels());
    fs::create_directories(diarizerFolder() / "Segmentation.mlmodelc");
    EXPECT_TRUE(models.hasCachedOfflineDiarizerModels());
}

TEST_F(DiarizerProvisioningTest, ARedownloadReplacesTheLoadedSet) {
    auto& models = managerWith(nullptr);
    EXPECT_EQ(models.getOfflineDiarizerModels().pldaPsi, std::vector<double>{1});
    std::ofstream(diarizerFolder() / "old.bin") << "x";
    ModelKind::diarizer.redownload(models, [] { FAIL() << "not the echo model"; });
    EXPECT_EQ(models.getOfflineDiarizerModels().pldaPsi, std::vector<double>{2});
    EXPECT_FALSE(fs::exists(diarizerFolder() / "old.bin"));
    EXPECT_FALSE(fs::exists(dir / "diarizer.redownload-backup"));
}

TEST_F(DiarizerProvisioningTest, ARedownloadCancelsALoadInFlightAndLoadsAgain) {
    std::atomic<bool> arrived{false};
    hold = [&](std::stop_token stop) {
        if (arrived.exchange(true)) return;  // only the first load waits, until it is cancelled
        testing::eventually([&] { return stop.stop_requested(); });
        throw CancellationError();
    };
    auto& models = managerWith(nullptr);
    auto inFlight = Task<sonwright::OfflineDiarizerModels>::run([&] { return models.getOfflineDiarizerModels(); });
    testing::eventually([&] { return arrived.load(); });
    models.redownloadOfflineDiarizerModels();
    EXPECT_THROW(inFlight.get(), CancellationError);
    EXPECT_EQ(models.getOfflineDiarizerModels().pldaPsi, std::vector<double>{2});
    EXPECT_EQ(loads.load(), 2);
}

TEST(ModelKindTest, KindsAreNamedByTheirRawValues) {
    EXPECT_EQ(ModelKind::fromRawValue("diarizer"), ModelKind::diarizer);
    EXPECT_EQ(ModelKind::fromRawValue("vad"), std::nullopt);
    EXPECT_EQ(ModelKind::fromRawValue(""), std::nullopt);
    EXPECT_EQ(ModelKind::echoCancellation.id(), "echoCancellation");
    std::vector<std::string> names;
    for (const auto kind : ModelKind::allCases()) names.push_back(kind.rawValue());
    EXPECT_EQ(names, (std::vector<std::string>{"asr", "diarizer", "echoCancellation"}));
    int echoRedownloads = 0;
    testing::TempDir dir;
    ModelsManager::Dependencies deps;
    MainQueue main;
    deps.mainQueue = &main;
    ModelsManager manager(deps);
    ModelKind::echoCancellation.redownload(manager, [&] { ++echoRedownloads; });
    EXPECT_EQ(echoRedownloads, 1);
}

TEST(MeetingDiarizationConfigTest, DefaultsAreTheCommunityPresetsWithTheMeetingChanges) {
    testing::CapturedLog log;
    const auto config = ModelsManager::makeMeetingDiarizationConfig(EnvironmentSnapshot());
    EXPECT_DOUBLE_EQ(config.segmentation.stepRatio, 0.16);
    EXPECT_DOUBLE_EQ(config.segmentation.windowDurationSeconds, 10.0);
    EXPECT_FALSE(config.embedding.excludeOverlap);
    EXPECT_DOUBLE_EQ(config.embedding.minSegmentDurationSeconds, 0.3);
    EXPECT_EQ(config.embedding.skipStrategy,
              sonwright::OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.95f));
    EXPECT_EQ(config.clustering.threshold, 0.6324555320336758);
    EXPECT_DOUBLE_EQ(config.clustering.warmStartFa, 0.07);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_FALSE(config.exportSettings.embeddingsPath.has_value());
    EXPECT_TRUE(config.exposeChunkEmbeddings);
    EXPECT_TRUE(log.lines().empty());
}

TEST(MeetingDiarizationConfigTest, OverridesAreTakenOnlyInTheirRange) {
    using Skip = sonwright::OfflineDiarizerConfig::EmbeddingSkipStrategy;
    const struct {
        const char* name;
        const char* value;
        std::function<void(const sonwright::OfflineDiarizerConfig&)> check;
        const char* logLine;  // nullptr: nothing logged
    } cases[] = {
        {"QUILLMERE_DIAR_STEP", "0.1", [](const auto& c) { EXPECT_DOUBLE_EQ(c.segmentation.stepRatio, 0.1); },
         "INFO|models|\u2699\uFE0F  QUILLMERE_DIAR_STEP override: stepRatio=0.1"},
        {"QUILLMERE_DIAR_STEP", "0", [](const auto& c) { EXPECT_DOUBLE_EQ(c.segmentation.stepRatio, 0.16); }, nullptr},
        {"QUILLMERE_DIAR_STEP", "-1", [](const auto& c) { EXPECT_DOUBLE_EQ(c.segmentation.stepRatio, 0.16); }, nullptr},
        {"QUILLMERE_DIAR_SKIP", "0.9",
         [](const auto& c) { EXPECT_EQ(c.embedding.skipStrategy, Skip::maskSimilarity(0.9f)); },
         "DEBUG|models|\u2699\uFE0F  QUILLMERE_DIAR_SKIP override: maskSimilarity(0.9)"},
        {"QUILLMERE_DIAR_SKIP", "1", [](const auto& c) { EXPECT_EQ(c.embedding.skipStrategy, Skip::none()); },
         "DEBUG|models|\u2699\uFE0F  QUILLMERE_DIAR_SKIP override: skipStrategy=none"},
        {"QUILLMERE_DIAR_SKIP", "0", [](const auto& c) { EXPECT_EQ(c.embedding.skipStrategy, Skip::none()); },
         "skipStrategy=none"},
        {"QUILLMERE_DIAR_SKIP", "abc",
         [](const auto& c) { EXPECT_EQ(c.embedding.skipStrategy, Skip::maskSimilarity(0.95f)); }, nullptr},
        {"QUILLMERE_DIAR_SKIP", " 0.5",
         [](const auto& c) { EXPECT_EQ(c.embedding.skipStrategy, Skip::maskSimilarity(0.95f)); }, nullptr},
        {"QUILLMERE_DIAR_CT", "0.8", [](const auto& c) { EXPECT_EQ(c.clustering.threshold, 0.6324555320336758); },
         "INFO|models|\u2699\uFE0F  QUILLMERE_DIAR_CT override: clusteringThreshold=0.8"},
        {"QUILLMERE_DIAR_CT", "1", [](const auto& c) { EXPECT_EQ(c.clustering.threshold, 0.0); },
         "clusteringThreshold=1.0"},
        {"QUILLMERE_DIAR_CT", "2", [](const auto& c) { EXPECT_EQ(c.clustering.threshold, 0.0); },
         "clusteringThreshold=2.0"},
        {"QUILLMERE_DIAR_CT", "0", [](const auto& c) { EXPECT_EQ(c.clustering.threshold, 0.6324555320336758); },
         nullptr},
        {"QUILLMERE_DIAR_CT", "-0.5", [](const auto& c) { EXPECT_EQ(c.clustering.threshold, 0.6324555320336758); },
         nullptr},
        {"QUILLMERE_DIAR_MIN_SEG", "0", [](const auto& c) { EXPECT_EQ(c.embedding.minSegmentDurationSeconds, 0.0); },
         "INFO|models|\u2699\uFE0F  QUILLMERE_DIAR_MIN_SEG override: minSegmentDuration=0.0"},
        {"QUILLMERE_DIAR_MIN_SEG", "-1",
         [](const auto& c) { EXPECT_DOUBLE_EQ(c.embedding.minSegmentDurationSeconds, 0.3); }, nullptr},
        {"QUILLMERE_DIAR_STEP", "inf", [](const auto& c) { EXPECT_DOUBLE_EQ(c.segmentation.stepRatio, 0.16); },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        testing::CapturedLog log;
        const auto config = ModelsManager::makeMeetingDiarizationConfig(
            EnvironmentSnapshot(std::unordered_map<std::string, std::string>{{c.name, c.value}}));
        c.check(config);
        if (c.logLine) {
            EXPECT_EQ(log.matching(c.logLine).size(), 1u);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

}  // namespace
}  // namespace quillmere
