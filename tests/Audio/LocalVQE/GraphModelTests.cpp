#include "Audio/LocalVQE/EchoTestSupport.hpp"
#include "Audio/LocalVQE/GraphModel.hpp"
#include "Audio/LocalVQE/ReleasedModels.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace quillmere::localvqe {
namespace {

using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class GraphModelTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv threads{"GGML_NTHREADS", std::nullopt};
};

TEST_F(GraphModelTest, AllowlistDecidesWhichFilesLoadUnlessTheDevelopmentSwitchIsOn) {
    const auto path = testing::writeModel(dir.path(), testing::tinyNetworkShape(), randomTensorFill(1));
    const auto bytes = fileBytes(path);
    const auto digest = crypto::sha256(std::span<const std::uint8_t>(bytes));

    {
        ScopedEnv bypass("LOCALVQE_ALLOW_UNHASHED", std::nullopt);
        EXPECT_TRUE(verifyModelHash(path.string(), {digest}));
        CapturedLog log;
        EXPECT_FALSE(verifyModelHash(path.string(), {}));
        EXPECT_TRUE(log.anyContains("localvqe: model file '" + path.string() + "' (sha256=" + digestHex(digest) +
                                    ") is not on the released-models allowlist. Set LOCALVQE_ALLOW_UNHASHED=1 for "
                                    "development."));
    }
    {
        ScopedEnv bypass("LOCALVQE_ALLOW_UNHASHED", "0");
        EXPECT_FALSE(verifyModelHash(path.string(), {}));
        GraphModel model;
        EXPECT_FALSE(loadGraphModel(path.string(), model, "CPU", 0, false, 1));
        EXPECT_TRUE(model.tensors.empty());
    }
    {
        ScopedEnv bypass("LOCALVQE_ALLOW_UNHASHED", "1");
        CapturedLog log;
        EXPECT_TRUE(verifyModelHash(path.string(), {}));
        // The bypass never goes unnoticed.
        EXPECT_FALSE(log.matching("WARNING|audio|localvqe: LOCALVQE_ALLOW_UNHASHED is set").empty());
        GraphModel model;
        ASSERT_TRUE(loadGraphModel(path.string(), model, "CPU", 0, false, 1));
        EXPECT_EQ(model.tensors.size(), graphModelTensors(testing::tinyNetworkShape()).size());
    }
}

TEST_F(GraphModelTest, MissingFileIsReportedOnceAndNothingElse) {
    ScopedEnv bypass("LOCALVQE_ALLOW_UNHASHED", std::nullopt);
    CapturedLog log;
    GraphModel model;
    const auto path = (dir.path() / "absent.gguf").string();
    EXPECT_FALSE(loadGraphModel(path, model, "CPU", 0, true, 1));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING|audio|localvqe: cannot open '" + path + "'"});
}

TEST_F(GraphModelTest, MetadataDefaultsFillMissingKeys) {
    ScopedEnv bypass("LOCALVQE_ALLOW_UNHASHED", "1");
    runtime::GgufWriter writer;
    writer.setUInt32("localvqe.n_fft", 32);
    writer.setUInt32("localvqe.hop_length", 16);
    writer.addTensor("encoder.conv.weight", runtime::Tensor::allocate({2, 2}, runtime::DataType::float32));
    const auto path = dir.path() / "sparse.gguf";
    writer.write(path);
    GraphModel model;
    ASSERT_TRUE(loadGraphModel(path.string(), model, "CPU", 0, false, 2));
    EXPECT_EQ(model.nFft, 32);
    EXPECT_EQ(model.nFreqBins, 0);
    EXPECT_FLOAT_EQ(model.powerLawC, 0.3f);
    EXPECT_EQ(model.version, 1);
    EXPECT_EQ(model.kernelSizeH, 4);
    EXPECT_EQ(model.kernelSizeW, 3);
    EXPECT_FALSE(model.dafStandalone);
    EXPECT_EQ(model.compute.threads, 2);
    ASSERT_NE(model.w("encoder.conv.weight"), nullptr);
    EXPECT_EQ(model.w("decoder.linear.weight"), nullptr);
}

TEST_F(GraphModelTest, BackendAndDeviceChoicesAreChecked) {
    ScopedEnv bypass("LOCALVQE_ALLOW_UNHASHED", "1");
    const auto path = testing::writeModel(dir.path(), testing::tinyNetworkShape(), randomTensorFill(1)).string();
    {
        CapturedLog log;
        GraphModel model;
        EXPECT_FALSE(loadGraphModel(path, model, "CPU", 1, false, 1));
        EXPECT_TRUE(log.anyContains("localvqe: device 1 out of range for backend 'CPU' (valid: 0..0)"));
        EXPECT_TRUE(model.tensors.empty());
    }
    {
        CapturedLog log;
        GraphModel model;
        EXPECT_FALSE(loadGraphModel(path, model, "Metal", 0, false, 1));
        EXPECT_TRUE(log.anyContains("localvqe: backend 'Metal' not registered"));
        EXPECT_TRUE(log.anyContains("Registered backends (1):"));
    }
    {
        GraphModel model;
        ASSERT_TRUE(loadGraphModel(path, model, "CPU", 0, false, 0));
        const int expected = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
        EXPECT_EQ(model.compute.threads, expected);
    }
    std::ostringstream devices;
    listDevices(devices);
    EXPECT_EQ(devices.str().rfind("Registered backends (1):\n  CPU (1 device)\n    [0] CPU — ", 0), 0u);
    EXPECT_NE(devices.str().find("(CPU)\n"), std::string::npos);
}

TEST_F(GraphModelTest, TruncatedTensorDataRefusesTheFileNamingTheTensor) {
    ScopedEnv bypass("LOCALVQE_ALLOW_UNHASHED", "1");
    const auto path = testing::writeModel(dir.path(), testing::tinyNetworkShape(), randomTensorFill(1));
    std::string lastTensor;
    std::uint64_t cut = 0;
    {
        const auto file = runtime::GgufFile::open(path);
        const auto& last = file.tensorInfos().back();
        lastTensor = last.name;
        cut = file.dataOffset() + last.offset + last.byteSize - 4;  // inside the last tensor's data
    }
    std::filesystem::resize_file(path, cut);
    CapturedLog log;
    GraphModel model;
    EXPECT_FALSE(loadGraphModel(path.string(), model, "CPU", 0, false, 1));
    EXPECT_TRUE(log.anyContains("Failed to load: " + path.string()));
    EXPECT_TRUE(log.anyContains("tensor " + lastTensor));
    EXPECT_TRUE(model.tensors.empty());
}

TEST(ReleasedModelsTest, DigestTextRoundTrips) {
    ModelDigest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ModelDigest back{};
    ASSERT_TRUE(parseDigestHex(digestHex(digest), back));
    EXPECT_EQ(back, digest);
    EXPECT_FALSE(parseDigestHex("abc", back));
    EXPECT_FALSE(parseDigestHex(std::string(63, '0') + "g", back));
}

}  // namespace
}  // namespace quillmere::localvqe
