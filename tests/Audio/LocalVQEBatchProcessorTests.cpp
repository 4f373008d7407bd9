#include "Audio/EchoEnvironment.hpp"
#include "Audio/LocalVQE/EchoTestSupport.hpp"
#include "Audio/LocalVQEBatchProcessor.hpp"
#include "Audio/LocalVQEModelLoader.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::CapturedLog;
using testing::ScopedEnv;

class LocalVQEBatchProcessorTest : public testing::XdgSandboxTest {
protected:
    void useModel(const localvqe::GraphModelShape& shape, const localvqe::TensorFill& fill) {
        const auto path = testing::writeModel(root(), shape, fill);
        override_ = std::make_unique<ScopedEnv>("QUILLMERE_LOCALVQE_MODEL_PATH", path.string());
    }
    static std::vector<std::string> batchLines(const CapturedLog& log) { return log.matching("[LocalVQEBatch]"); }

    ScopedEnv bypass{"LOCALVQE_ALLOW_UNHASHED", "1"};
    ScopedEnv noOverride{"QUILLMERE_LOCALVQE_MODEL_PATH", std::nullopt};
    std::unique_ptr<ScopedEnv> override_;
};

TEST_F(LocalVQEBatchProcessorTest, NothingWithoutAModelAndNothingIsDownloaded) {
    CapturedLog log;
    EXPECT_FALSE(
        LocalVQEBatchProcessor::process(std::vector<float>(16000), std::vector<float>(16000), "FileImport", {}));
    EXPECT_EQ(batchLines(log), std::vector<std::string>{
                                   "DEBUG|audio|[FileImport] [LocalVQEBatch] no model present — skipping offline AEC"});
    EXPECT_FALSE(LocalVQEModelLoader::isPresent());
}

TEST_F(LocalVQEBatchProcessorTest, TracksArePaddedToTheLongerOneAndCutBackToTheMicrophone) {
    useModel(testing::tinyNetworkShape(3), localvqe::randomTensorFill(2));
    {
        CapturedLog log;
        const auto result = LocalVQEBatchProcessor::process(std::vector<float>(300, 0.1f),
                                                            std::vector<float>(600, 0.1f), "FileImport", {});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->cleaned.size(), 300u);
        EXPECT_TRUE(result->splices.empty());
        const auto lines = batchLines(log);
        ASSERT_EQ(lines.size(), 3u);
        // The tiny model's hop is not the 256 samples the scan's windows are counted in.
        EXPECT_EQ(lines[0].rfind("WARNING|audio|[FileImport] [LocalVQEBatch] model hopLength 16 ≠ 256: splice-scan "
                                 "windows/thresholds are calibrated in 256-sample hops",
                                 0),
                  0u);
        EXPECT_EQ(lines[1].rfind("DEBUG|audio|⏱️  [FileImport] [LocalVQEBatch] splice scan: 0 splice(s) in ", 0),
                  0u);
        EXPECT_EQ(lines[2].rfind("DEBUG|audio|⏱️  [FileImport] [LocalVQEBatch] cleaned 600 samples in ", 0), 0u);
    }
    {
        CapturedLog log;
        EXPECT_FALSE(
            LocalVQEBatchProcessor::process(std::vector<float>(500), std::vector<float>(500), "FileImport", {}));
        const auto lines = batchLines(log);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("splice scan"), std::string::npos);
    }
    {
        CapturedLog log;
        const auto result =
            LocalVQEBatchProcessor::process(std::vector<float>(1000, 0.1f), std::vector<float>(700), "FileImport",
                                            testing::env({{"QUILLMERE_LOCALVQE_REALIGN", "0"}}));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->cleaned.size(), 1000u);
        EXPECT_EQ(batchLines(log).size(), 1u);  // no scan when realignment is off
    }
}

TEST_F(LocalVQEBatchProcessorTest, ImportedTrackIsCleanedAgainstItsReferenceInOnePass) {
    useModel(testing::frontEndOnlyShape(), testing::quietFrontEndFill(1));
    testing::EchoSceneOptions options;
    options.seconds = 8.0;
    options.nearBurstSeconds = {{6.5, 7.5}};
    const auto scene = testing::makeEchoScene(options);
    const auto result = LocalVQEBatchProcessor::process(scene.mic, scene.far, "FileImport", {});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->cleaned.size(), scene.mic.size());
    EXPECT_GT(testing::energyRatioDb(scene.mic, result->cleaned, 4 * 16000, 6 * 16000), 20.0);
}

}  // namespace
}  // namespace quillmere
