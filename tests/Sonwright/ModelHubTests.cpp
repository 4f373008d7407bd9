#include "Sonwright/Shared/Download/ModelCache.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"

#include "Sonwright/support/HubTestBase.hpp"

#include <mutex>

namespace fs = std::filesystem;
using namespace sonwright;
using sonwright::testing::HubTestBase;
using sonwright::testing::LoopbackHub;

namespace {

const std::string kMarker = ModelCache::compiledModelMarker;

class ModelHubTest : public HubTestBase {
protected:
    Repo repo{"parakeet", "o/m", std::nullopt, {"Encoder.mlmodelc", "vocab.json"}};
    fs::path models = dir / "Models";

    void addCompiledModel(const std::string& folder, const std::string& weights) {
        hub.addFile("o/m", folder + "/" + kMarker, weights);
        hub.addFile("o/m", folder + "/metadata.json", "{\"m\":1}");
        hub.addFile("o/m", folder + "/weights/weight.bin", weights + weights);
    }

    std::vector<DownloadProgress> progress;
    std::mutex progressMutex;
    ProgressHandler record() {
        return [this](const DownloadProgress& p) {
            std::lock_guard lock(progressMutex);
            progress.push_back(p);
        };
    }
};

TEST_F(ModelHubTest, IncludeRule) {
    auto plain = ModelHub::repoIncludeRule(std::nullopt, {"A.mlmodelc/"});
    auto variant = ModelHub::repoIncludeRule(std::string("v1"), {"v1/A.mlmodelc/"});
    struct Case {
        const HFTreeLister::IncludeFilter& rule;
        std::string path;
        bool directory;
        bool keep;
    };
    const Case cases[] = {
        {plain, "A.mlmodelc", true, true},
        {plain, "A.mlmodelc/weights", true, true},
        {plain, "B.mlmodelc", true, false},
        {plain, "A.mlmodelc/w.bin", false, true},
        {plain, "config.json", false, true},
        {plain, "notes.txt", false, true},
        {plain, "tokenizer.model", false, false},
        {plain, "B.mlmodelc/c.json", false, true},
        {variant, "v1", true, true},
        {variant, "v2", true, false},
        {variant, "v1/A.mlmodelc", true, true},
        {variant, "v1/B.mlmodelc", true, false},
        {variant, "v1/tok.model", false, true},
        {variant, "v1/x.bin", false, true},
        {variant, "v1/B.mlmodelc/x.json", false, false},
        {variant, "v1/A.mlmodelc/x.json", false, true},
        {variant, "root.json", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rule(c.path, c.directory), c.keep) << c.path;
    EXPECT_TRUE(ModelHub::repoIncludeRule(std::nullopt, {})("anything/at/all", true));
}

TEST_F(ModelHubTest, RepositoryDownloadFetchesOnlyRequiredModelsAndReportsProgress) {
    addCompiledModel("Encoder.mlmodelc", pattern(100));
    addCompiledModel("Other.mlmodelc", pattern(100));
    hub.addFile("o/m", "vocab.json", "{}");
    hub.addFile("o/m", "README.md", "# readme");
    ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), record());

    const fs::path folder = models / "parakeet";
    EXPECT_EQ(read(folder / "Encoder.mlmodelc" / kMarker), pattern(100));
    EXPECT_EQ(read(folder / "Encoder.mlmodelc" / "weights" / "weight.bin"), pattern(100) + pattern(100));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "Other.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_EQ(hub.count("/api/models/o/m/tree/main/Other.mlmodelc"), 0u);

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    double last = 0;
    for (const auto& p : progress) {
        EXPECT_GE(p.fractionCompleted, last);
        EXPECT_LE(p.fractionCompleted, 0.5);
        last = p.fractionCompleted;
    }
    EXPECT_EQ(progress.back(), (DownloadProgress{0.5, DownloadPhase::downloading(4, 4)}));

    // A second run finds everything on disk: one listing report, no file requests.
    progress.clear();
    const auto requestsBefore = hub.count("/o/m/resolve");
    ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), record());
    EXPECT_EQ(hub.count("/o/m/resolve"), requestsBefore);
    EXPECT_EQ(progress, (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()}}));
}

TEST_F(ModelHubTest, UnknownSizesReportProgressByFileCount) {
    hub.setReportSizes(false);
    hub.addFile("o/m", "Encoder.mlmodelc/" + kMarker, "w");
    hub.addFile("o/m", "Encoder.mlmodelc/extra.bin", "x");
    hub.addFile("o/m", "vocab.json", "{}");
    ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), record());
    std::vector<double> fractions;
    for (const auto& p : progress) {
        if (p.phase.kind == DownloadPhase::Kind::downloading) fractions.push_back(p.fractionCompleted);
    }
    ASSERT_EQ(fractions.size(), 3u);
    EXPECT_DOUBLE_EQ(fractions[0], 0.5 / 3);
    EXPECT_DOUBLE_EQ(fractions[1], 0.5 * 2 / 3);
    EXPECT_DOUBLE_EQ(fractions[2], 0.5);
}

TEST_F(ModelHubTest, SingleRequestsAndCacheClearing) {
    quillmere::testing::ScopedEnv token("HF_TOKEN", "abc");
    hub.addFile("o/m", "config.json", "{\"k\":2}");
    const std::string url = hub.baseUrl() + "/o/m/resolve/main/config.json";
    EXPECT_EQ(ModelHub::fetchFile(url, "config", 4, 1.0), "{\"k\":2}");
    auto response = ModelHub::fetchWithAuth(hub.baseUrl() + "/o/m/resolve/main/absent.json");
    EXPECT_EQ(response.statusCode, 404);  // handed back unchanged
    EXPECT_EQ(hub.requests().back().authorization, "Bearer abc");

    ModelHub::setOfflineMode(true);
    const auto before = hub.requests().size();
    try {
        ModelHub::fetchFile(url, "config", 4, 1.0);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_STREQ(e.what(), "Sonwright offline mode: fetchFile(config) blocked");
    }
    EXPECT_THROW(ModelHub::fetchWithAuth(url), DownloadError);
    EXPECT_THROW(ModelHub::download(repo, "voices", dir / "d", DownloadConfig::defaultConfig(), nullptr, nullptr),
                 DownloadError);
    EXPECT_EQ(hub.requests().size(), before);
    ModelHub::setOfflineMode(false);

    write(models / "parakeet" / "a.bin", "x");
    ModelHub::clearCache(repo, models);
    EXPECT_FALSE(fs::exists(models / "parakeet"));
    EXPECT_THROW(ModelHub::clearCache(repo, models), fs::filesystem_error);
}

TEST_F(ModelHubTest, VariantTakesMissingPlainFilesFromRepositoryRoot) {
    Repo variant{"parakeet/int8", "o/m", std::string("int8"), {"Encoder.mlmodelc", "vocab.json"}};
    hub.addFile("o/m", "int8/Encoder.mlmodelc/" + kMarker, "weights");
    hub.addFile("o/m", "int8/tokenizer.model", "tok");
    hub.addFile("o/m", "fp16/Encoder.mlmodelc/" + kMarker, "other");
    hub.addFile("o/m", "vocab.json", "{}");
    ModelHub::download(variant, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr);
    const fs::path folder = models / "parakeet" / "int8";
    EXPECT_EQ(read(folder / "Encoder.mlmodelc" / kMarker), "weights");
    EXPECT_EQ(read(folder / "tokenizer.model"), "tok");
    EXPECT_EQ(read(folder / "vocab.json"), "{}");
    EXPECT_EQ(hub.count("/api/models/o/m/tree/main/fp16"), 0u);
}

TEST_F(ModelHubTest, MissingModelAfterDownloadAndOfflineMode) {
    hub.addFile("o/m", "vocab.json", "{}");
    try {
        ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "Encoder.mlmodelc");
    }
    ModelHub::setOfflineMode(true);
    const auto before = hub.requests().size();
    try {
        ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_STREQ(e.what(), "Sonwright offline mode: download(parakeet) blocked");
    }
    EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(ModelHubTest, ListingPathsThatLeaveTheModelFolderAreRefused) {
    Repo open{"parakeet", "o/m", std::nullopt, {}};
    struct Case {
        std::string entry;
    };
    const Case cases[] = {{R"({"type":"file","path":"../escaped.bin","size":3})"},
                          {R"({"type":"file","path":"/tmp/absolute.bin","size":3})"},
                          {R"({"type":"file","path":"a/../../escaped.bin","size":3})"}};
    for (const auto& c : cases) {
        LoopbackHub localHub;
        ModelRegistry::setBaseURL(localHub.baseUrl());
        localHub.addRawEntry("o/m", "", c.entry);
        EXPECT_THROW(ModelHub::download(open, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr),
                     UnsafeRepositoryPathError)
            << c.entry;
        EXPECT_THROW(ModelHub::download(open, "", dir / "dest", DownloadConfig::defaultConfig(), nullptr, nullptr),
                     UnsafeRepositoryPathError);
        EXPECT_EQ(localHub.count("/o/m/resolve"), 0u);
    }
    EXPECT_FALSE(fs::exists(dir / "escaped.bin"));

    // A link inside the model folder must not carry a download out of it.
    ModelRegistry::setBaseURL(hub.baseUrl());
    hub.addFile("o/m", "linked/sub/file.bin", "abc");
    fs::create_directories(models / "parakeet");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", models / "parakeet" / "linked");
    EXPECT_THROW(ModelHub::download(open, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr),
                 UnsafeRepositoryPathError);
    EXPECT_FALSE(fs::exists(dir / "outside" / "sub"));
}

TEST_F(ModelHubTest, SubfolderDownloadRunsConcurrentlyAndSkips) {
    for (int i = 0; i < 9; ++i) hub.addFile("o/m", "voices/v" + std::to_string(i) + ".bin", pattern(200 + i));
    hub.addFile("o/m", "voices/skip/x.bin", "x");
    hub.addFile("o/m", "voices/empty.bin", "");
    DownloadConfig config{30, 1, 0, 3};
    ModelHub::download(repo, "voices", dir / "dest", config, record(),
                       [](const std::string& path) { return path == "voices/skip"; });
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(read(dir / "dest" / "voices" / ("v" + std::to_string(i) + ".bin")), pattern(200 + i));
    }
    EXPECT_TRUE(fs::exists(dir / "dest" / "voices" / "empty.bin"));
    EXPECT_FALSE(fs::exists(dir / "dest" / "voices" / "skip"));
    EXPECT_EQ(hub.count("/api/models/o/m/tree/main/voices/skip"), 0u);
    double last = 0;
    for (const auto& p : progress) {
        EXPECT_GE(p.fractionCompleted, last);
        last = p.fractionCompleted;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_EQ(progress.back().phase, DownloadPhase::downloading(10, 10));
}

TEST_F(ModelHubTest, SubfolderDownloadStopsOnFirstFailure) {
    for (int i = 0; i < 6; ++i) hub.addFile("o/m", "voices/v" + std::to_string(i) + ".bin", pattern(50));
    hub.script("/o/m/resolve/main/voices/v0.bin", LoopbackHub::answer(403, "{}"));
    DownloadConfig config{30, 1, 0, 0};  // below 1: one file at a time
    EXPECT_THROW(ModelHub::download(repo, "voices", dir / "dest", config, nullptr, nullptr), DownloadError);
    EXPECT_FALSE(fs::exists(dir / "dest" / "voices" / "v1.bin"));
}

// A model that loads when its marker holds "good".
struct FakeModel : CompiledModel {};

class LoadingTest : public ModelHubTest {
protected:
    void SetUp() override {
        addCompiledModel("Encoder.mlmodelc", "good");
        hub.addFile("o/m", "vocab.json", "{}");
    }
    CompiledModelLoader loader = [this](const fs::path& folder,
                                        const quillmere::runtime::ModelConfiguration& configuration) {
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        ++loads;
        if (read(folder / kMarker) != "good") throw std::runtime_error("cannot load " + folder.filename().string());
        return std::make_shared<FakeModel>();
    };
    int loads = 0;
};

TEST_F(LoadingTest, LoadModelsDownloadsThenLoadsAndReportsCompilingHalf) {
    auto result = ModelHub::loadModels(repo, {"Encoder.mlmodelc"}, models, quillmere::runtime::ComputeUnits::all,
                                       std::nullopt, DownloadConfig::defaultConfig(), record(), loader);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(progress.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
    EXPECT_NE(std::find(progress.begin(), progress.end(),
                        DownloadProgress{0.5, DownloadPhase::compiling("Encoder.mlmodelc")}),
              progress.end());
}

// A one-layer network of the runtime's reference architecture, as the hub would serve it.
std::string referenceModelFile() {
    using namespace quillmere::runtime;
    ModelDescription description;
    description.architecture = "reference.mlp";
    description.inputs = {{"input", FeatureRole::input, DataType::float32, {-1, 2}}};
    description.outputs = {{"output", FeatureRole::output, DataType::float32, {-1, 2}}};
    GgufWriter writer;
    description.writeTo(writer);
    writer.setUInt32("reference.mlp.layers", 1);
    writer.setString("reference.mlp.activation", "identity");
    writer.addTensor("layers.0.weight", Tensor::fromValues<float>({2, 2}, {1.0f, 0.0f, 0.0f, 1.0f}));
    writer.addTensor("layers.0.bias", Tensor::fromValues<float>({2}, {0.5f, -0.5f}));
    auto bytes = writer.bytes();
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(ModelHubTest, DownloadedModelLoadsAndPredictsThroughTheRuntime) {
    hub.addFile("o/m", "Encoder.mlmodelc/" + kMarker, referenceModelFile());
    hub.addFile("o/m", "vocab.json", "{}");
    auto models =
        ModelHub::loadModels(repo, {"Encoder.mlmodelc"}, this->models, quillmere::runtime::ComputeUnits::cpuOnly,
                             std::nullopt, DownloadConfig::defaultConfig(), nullptr);
    auto runtimeModel = std::dynamic_pointer_cast<RuntimeCompiledModel>(models.at("Encoder.mlmodelc"));
    ASSERT_TRUE(runtimeModel);
    auto outputs = runtimeModel->model()->predict(
        {{"input", quillmere::runtime::Tensor::fromValues<float>({1, 2}, {1.0f, 2.0f})}});
    EXPECT_EQ(outputs.at("output").toFloats(), (std::vector<float>{1.5f, 1.5f}));
}

TEST_F(LoadingTest, RuntimeLoaderRejectsAFolderWithoutAModel) {
    // The hub serves a marker file that is no model: the runtime refuses it twice, and the
    // diagnosis finds the download intact.
    EXPECT_THROW(ModelHub::loadModels(repo, {"Encoder.mlmodelc"}, models, quillmere::runtime::ComputeUnits::cpuOnly,
                                      std::nullopt, DownloadConfig::defaultConfig(), nullptr),
                 quillmere::runtime::RuntimeError);
    EXPECT_EQ(logs.countContaining("First load failed: "), 1u);
    EXPECT_EQ(logs.countContaining("files match their published HuggingFace sizes"), 1u);
}

TEST_F(LoadingTest, CorruptCacheIsPurgedAndDownloadedOnce) {
    const fs::path folder = models / "parakeet";
    write(folder / "Encoder.mlmodelc" / kMarker, "damaged");
    write(folder / "vocab.json", "{}");
    auto result = ModelHub::loadModels(repo, {"Encoder.mlmodelc"}, models, quillmere::runtime::ComputeUnits::all,
                                       std::nullopt, DownloadConfig::defaultConfig(), nullptr, loader);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(logs.countContaining("First load failed: cannot load Encoder.mlmodelc"), 1u);
    EXPECT_EQ(logs.countContaining("Successfully deleted corrupted cache at"), 1u);
}

TEST_F(LoadingTest, LoadWithRecoveryFindsIncompleteCacheBeforeLoading) {
    const fs::path folder = models / "parakeet";
    write(folder / "Encoder.mlmodelc" / "weights" / "weight.bin", "x");  // no marker
    write(folder / "vocab.json", "{}");
    int calls = 0;
    int value = ModelHub::loadWithRecovery(repo, models, {"Encoder.mlmodelc", "vocab.json"}, std::nullopt,
                                           DownloadConfig::defaultConfig(), nullptr, [&] {
                                               ++calls;
                                               return 7;
                                           });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(read(folder / "Encoder.mlmodelc" / kMarker), "good");
    EXPECT_EQ(logs.countContaining("Models missing or incomplete in cache at"), 1u);
    EXPECT_EQ(logs.countContaining("[\"Encoder.mlmodelc\"]"), 1u);
}

TEST_F(LoadingTest, TwoFailuresGiveOnePurgeOneDownloadAndOneDiagnosis) {
    int calls = 0;
    EXPECT_THROW(ModelHub::loadWithRecovery(repo, models, {"Encoder.mlmodelc", "vocab.json"}, std::nullopt,
                                            DownloadConfig::defaultConfig(), nullptr,
                                            [&]() -> int {
                                                ++calls;
                                                throw std::runtime_error("unsupported operator");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logs.countContaining("Successfully deleted corrupted cache at"), 1u);
    EXPECT_EQ(logs.countContaining("Load still failing but all 4 required parakeet files match their published "
                                   "HuggingFace sizes"),
              1u);
    EXPECT_EQ(hub.count("/o/m/resolve/main/Encoder.mlmodelc/" + kMarker), 2u);
}

TEST_F(LoadingTest, TruncatedCacheDiagnosis) {
    write(models / "parakeet" / "Encoder.mlmodelc" / "weights" / "weight.bin", "x");
    ModelHub::logLoadFailureSizeDiagnosis(repo, models, {"Encoder.mlmodelc"});
    EXPECT_EQ(logs.countContaining("Load still failing and 3 parakeet file(s) are smaller than their published "
                                   "HuggingFace size"),
              1u);
    EXPECT_EQ(logs.countContaining("Encoder.mlmodelc/weights/weight.bin (1/8 bytes)"), 1u);

    ModelHub::setOfflineMode(true);
    LoopbackHub::Scripted none;
    const auto before = logs.lines().size();
    ModelHub::logLoadFailureSizeDiagnosis(repo, models, {"Encoder.mlmodelc"});
    EXPECT_EQ(logs.lines().size(), before);
}

TEST_F(LoadingTest, TransientFailuresAndOfflineKeepTheCache) {
    const fs::path folder = models / "parakeet";
    write(folder / "Encoder.mlmodelc" / kMarker, "good");
    write(folder / "vocab.json", "{}");
    int calls = 0;
    auto failRateLimited = [&]() -> int {
        ++calls;
        throw DownloadError::rateLimited(429, "busy");
    };
    EXPECT_THROW(ModelHub::loadWithRecovery(repo, models, {"Encoder.mlmodelc"}, std::nullopt,
                                            DownloadConfig::defaultConfig(), nullptr, failRateLimited),
                 DownloadError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc" / kMarker));
    EXPECT_EQ(logs.countContaining("Load failed with transient network error; preserving model cache for resume."), 1u);

    fs::remove_all(folder / "Encoder.mlmodelc");
    ModelHub::setOfflineMode(true);
    try {
        ModelHub::loadWithRecovery(repo, models, {"Encoder.mlmodelc", "vocab.json"}, std::nullopt,
                                   DownloadConfig::defaultConfig(), nullptr, [] { return 1; });
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(e.missing(), (std::vector<std::string>{"Encoder.mlmodelc"}));
    }
}

}  // namespace
