#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Transcription/ModelsManagerError.hpp"
#include "Utilities/CapturedLog.hpp"
#include "joint-model/PlaceholderJoint.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kWholeWeights = 10485760;

// A joint folder whose weights file has the given size (sparse: nothing is written).
fs::path makeJoint(const fs::path& folder, std::uintmax_t weightBytes, const std::string& tag = "") {
    fs::create_directories(folder);
    std::ofstream(folder / "model.gguf").close();
    fs::resize_file(folder / "model.gguf", weightBytes);
    if (!tag.empty()) std::ofstream(folder / "tag") << tag;
    return folder;
}

std::string tagOf(const fs::path& folder) {
    std::ifstream in(folder / "tag");
    std::string tag;
    std::getline(in, tag);
    return tag;
}

class JointModelTest : public ::testing::Test {
protected:
    JointModelTest() {
        sources.looksComplete = [](const fs::path& joint) {
            return AccelerateTdtDecoder::jointBundleLooksComplete(joint);
        };
        sources.bundledJoint = [this]() -> std::optional<fs::path> { return bundled; };
        sources.fetchJoint = [this](const fs::path& modelsDirectory, const std::string& variant, std::stop_token) {
            fetches.push_back(modelsDirectory.string() + " " + variant);
            if (fetchError) std::rethrow_exception(fetchError);
            makeJoint(modelsDirectory / "parakeet-v3" / "JointDecision.mlmodelc", kWholeWeights, "hub");
        };
        sources.retry = [this](int attempts, int base, int cap, const std::string& label,
                               const RetryWithBackoff::ShouldRetry&, const std::function<void()>& operation,
                               std::stop_token) {
            retries.push_back(std::to_string(attempts) + " " + std::to_string(base) + " " + std::to_string(cap) + " " +
                              label);
            operation();
        };
    }
    fs::path modelFolder() const { return dir / "parakeet-v3"; }
    fs::path joint() const { return modelFolder() / "JointDecision.mlmodelc"; }

    testing::TempDir dir;
    testing::TempDir resources;
    ModelsManager::JointModelSources sources;
    std::optional<fs::path> bundled;
    std::exception_ptr fetchError;
    std::vector<std::string> fetches;
    std::vector<std::string> retries;
};

TEST_F(JointModelTest, AWholeJointIsLeftAlone) {
    testing::CapturedLog log;
    makeJoint(joint(), kWholeWeights, "present");
    ModelsManager::ensureDecoderJointModel(modelFolder(), sonwright::ParakeetEncoderPrecision::int8V2, sources);
    EXPECT_EQ(tagOf(joint()), "present");
    EXPECT_TRUE(fetches.empty());
    EXPECT_TRUE(log.matching("|models|").empty());
}

TEST_F(JointModelTest, APartialJointIsReplacedByTheApplicationsCopy) {
    testing::CapturedLog log;
    makeJoint(joint(), kWholeWeights - 1, "partial");
    bundled = makeJoint(resources / "JointDecision.mlmodelc", kWholeWeights, "bundled");
    const fs::path stale = modelFolder() / ".JointDecision.mlmodelc.installing-99999";
    fs::create_directories(stale);
    ModelsManager::ensureDecoderJointModel(modelFolder(), sonwright::ParakeetEncoderPrecision::int8V2, sources);
    EXPECT_EQ(tagOf(joint()), "bundled");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fetches.empty());
    EXPECT_TRUE(log.anyContains("INFO|models|\U0001F4E6 Installed JointDecision.mlmodelc from the app bundle"));
    for (const auto& entry : fs::directory_iterator(modelFolder())) {
        EXPECT_EQ(entry.path().filename(), "JointDecision.mlmodelc");
    }
}

TEST_F(JointModelTest, AnIncompleteCopyAmongTheResourcesIsRefusedAndTheVariantsJointIsFetched) {
    testing::CapturedLog log;
    bundled = makeJoint(resources / "JointDecision.mlmodelc", 100, "bundled");
    ModelsManager::ensureDecoderJointModel(modelFolder(), sonwright::ParakeetEncoderPrecision::int8V2, sources);
    EXPECT_EQ(tagOf(joint()), "hub");
    EXPECT_EQ(fetches, std::vector<std::string>{dir.path().string() + " int8-v2"});
    EXPECT_EQ(retries, std::vector<std::string>{"3 500 8000 ASRModels.jointDecision"});
    EXPECT_TRUE(
        log.anyContains("WARNING|models|\U0001F4E6 could not install bundled JointDecision.mlmodelc: The file "
                        "couldn\u2019t be opened because it isn\u2019t in the correct format.; fetching instead"));
    EXPECT_TRUE(
        log.anyContains("INFO|models|\u2B07\uFE0F JointDecision.mlmodelc is missing and not bundled; fetching it"));
    EXPECT_TRUE(log.anyContains("INFO|models|\u2B07\uFE0F Fetched JointDecision.mlmodelc in "));
    EXPECT_FALSE(fs::exists(modelFolder() / (".JointDecision.mlmodelc.installing-" + std::to_string(::getpid()))));
}

TEST_F(JointModelTest, AFailedFetchReachesTheCaller) {
    fetchError = std::make_exception_ptr(std::runtime_error("hub unreachable"));
    EXPECT_THROW(
        ModelsManager::ensureDecoderJointModel(modelFolder(), sonwright::ParakeetEncoderPrecision::int8, sources),
        std::runtime_error);
    EXPECT_EQ(fetches, std::vector<std::string>{dir.path().string() + " int8"});
}

TEST_F(JointModelTest, AFailedInstallKeepsTheJointInPlace) {
    makeJoint(joint(), kWholeWeights, "present");
    makeJoint(resources / "JointDecision.mlmodelc", 1, "short");
    try {
        ModelsManager::installBundledJointModel(resources / "JointDecision.mlmodelc", modelFolder());
        FAIL() << "an incomplete copy must be refused";
    } catch (const ModelsManagerError& error) {
        EXPECT_EQ(error.kind(), ModelsManagerError::Kind::fileReadCorruptFile);
    }
    EXPECT_EQ(tagOf(joint()), "present");
    EXPECT_THROW(ModelsManager::installBundledJointModel(resources / "missing", modelFolder()), fs::filesystem_error);
    EXPECT_EQ(tagOf(joint()), "present");
}

TEST_F(JointModelTest, ReloadKeepsTheNewFolderOrPutsTheOldOneBack) {
    const fs::path folder = dir / "diarizer";
    const fs::path backup = dir / "diarizer.redownload-backup";
    const auto fill = [&](const std::string& tag) {
        fs::create_directories(folder);
        std::ofstream(folder / "tag") << tag;
    };
    fill("old");
    ModelsManager::reloadWithRollback(folder, [&] {
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(tagOf(backup), "old");
        fill("new");
    });
    EXPECT_EQ(tagOf(folder), "new");
    EXPECT_FALSE(fs::exists(backup));

    EXPECT_THROW(ModelsManager::reloadWithRollback(folder,
                                                   [&] {
                                                       fill("half");
                                                       throw std::runtime_error("download failed");
                                                   }),
                 std::runtime_error);
    EXPECT_EQ(tagOf(folder), "new");
    EXPECT_FALSE(fs::exists(backup));

    fs::remove_all(folder);
    EXPECT_THROW(ModelsManager::reloadWithRollback(folder,
                                                   [&] {
                                                       fill("half");
                                                       throw std::runtime_error("download failed");
                                                   }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(backup));
}

// A restore that failed leaves the backup as the only copy: the next reload puts it back
// instead of clearing it away as a leftover.
TEST_F(JointModelTest, ABackupWithoutItsFolderIsTheOnlyCopyAndIsNeverDeleted) {
    const fs::path folder = dir / "diarizer";
    const fs::path backup = dir / "diarizer.redownload-backup";
    fs::create_directories(backup);
    std::ofstream(backup / "tag") << "only copy";
    EXPECT_THROW(ModelsManager::reloadWithRollback(folder, [] { throw std::runtime_error("offline"); }),
                 std::runtime_error);
    EXPECT_EQ(tagOf(folder), "only copy");
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(JointModelTest, FreeBytesAreThoseOfTheParentsVolume) {
    const auto free = ModelsManager::freeBytes(dir / "parakeet-v3");
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0);
    EXPECT_FALSE(ModelsManager::freeBytes(dir / "missing" / "parakeet-v3"));
}

TEST(ShippedJointTest, TheApplicationsJointIsWholeAndDecidesOnlyBlanks) {
    testing::TempDir dir;
    const fs::path joint = dir / "JointDecision.mlmodelc";
    tools::writePlaceholderJoint(joint);
    EXPECT_TRUE(AccelerateTdtDecoder::jointBundleLooksComplete(joint));
    // It must never stand in for a trained joint: the resource lookup passes over it.
    EXPECT_TRUE(AccelerateTdtDecoder::jointIsPlaceholder(joint));
    EXPECT_FALSE(AccelerateTdtDecoder::defaultJointRepairServices().bundledJoint());
    sonwright::networks::registerTransducerArchitectures();
    const auto model = runtime::Model::load(joint);
    runtime::FeatureMap inputs;
    inputs.emplace("encoder_step", runtime::Tensor::allocate({1, 1024, 1}, runtime::DataType::float32, true));
    inputs.emplace("decoder_step", runtime::Tensor::allocate({1, 640, 1}, runtime::DataType::float32, true));
    inputs.at("encoder_step").data<float>()[3] = 5.0f;
    const auto outputs = model->predict(inputs);
    EXPECT_EQ(outputs.at("token_id").data<std::int32_t>()[0], 8192);
    EXPECT_EQ(outputs.at("duration").data<std::int32_t>()[0], 1);
}

}  // namespace
}  // namespace quillmere
