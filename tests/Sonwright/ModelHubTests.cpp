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
    Repo repo = Repo::vad;
    fs::path models = dir / "Models";

    void addCompiledModel(const std::string& folder, const std::string& weights) {
        hub.addFile("Halvora/silero-vad-coreml", folder + "/" + kMarker, weights);
        hub.addFile("Halvora/silero-vad-coreml", folder + "/metadata.json", "{\"m\":1}");
        hub.addFile("Halvora/silero-vad-coreml", folder + "/weights/weight.bin", weights + weights);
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
    addCompiledModel("silero-vad-unified-256ms-v6.2.1.mlmodelc", pattern(100));
    addCompiledModel("Other.mlmodelc", pattern(100));
    hub.addFile("Halvora/silero-vad-coreml", "vocab.json", "{}");
    hub.addFile("Halvora/silero-vad-coreml", "README.md", "# readme");
    ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), record());

    const fs::path folder = models / "silero-vad";
    EXPECT_EQ(read(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / kMarker), pattern(100));
    EXPECT_EQ(read(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "weights" / "weight.bin"),
              pattern(100) + pattern(100));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "Other.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_EQ(hub.count("/api/models/Halvora/silero-vad-coreml/tree/main/Other.mlmodelc"), 0u);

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
    const auto requestsBefore = hub.count("/Halvora/silero-vad-coreml/resolve");
    ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), record());
    EXPECT_EQ(hub.count("/Halvora/silero-vad-coreml/resolve"), requestsBefore);
    EXPECT_EQ(progress, (std::vector<DownloadProgress>{{0.0, DownloadPhase::listing()}}));
}

TEST_F(ModelHubTest, UnknownSizesReportProgressByFileCount) {
    hub.setReportSizes(false);
    hub.addFile("Halvora/silero-vad-coreml", "silero-vad-unified-256ms-v6.2.1.mlmodelc/" + kMarker, "w");
    hub.addFile("Halvora/silero-vad-coreml", "silero-vad-unified-256ms-v6.2.1.mlmodelc/extra.bin", "x");
    hub.addFile("Halvora/silero-vad-coreml", "vocab.json", "{}");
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
    quillmere::testing::ScopedEnv trusted("SONWRIGHT_HUB_TOKEN_HOSTS", "127.0.0.1");
    hub.addFile("Halvora/silero-vad-coreml", "config.json", "{\"k\":2}");
    const std::string url = hub.baseUrl() + "/Halvora/silero-vad-coreml/resolve/main/config.json";
    EXPECT_EQ(ModelHub::fetchFile(url, "config", 4, 1.0), "{\"k\":2}");
    auto response = ModelHub::fetchWithAuth(hub.baseUrl() + "/Halvora/silero-vad-coreml/resolve/main/absent.json");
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

    write(models / "silero-vad" / "a.bin", "x");
    ModelHub::clearCache(repo, models);
    EXPECT_FALSE(fs::exists(models / "silero-vad"));
    EXPECT_THROW(ModelHub::clearCache(repo, models), fs::filesystem_error);
}

TEST_F(ModelHubTest, VariantTakesMissingPlainFilesFromRepositoryRoot) {
    const Repo variant = Repo::parakeetEou160;  // sub-folder "160ms" of a shared repository
    const std::string remote = variant.remotePath();
    for (const auto& name : ModelNames::ParakeetEOU::requiredModels()) {
        if (name != ModelNames::ParakeetEOU::vocab) hub.addFile(remote, "160ms/" + name + "/" + kMarker, "weights");
    }
    hub.addFile(remote, "160ms/tokenizer.model", "tok");
    hub.addFile(remote, "320ms/streaming_encoder.mlmodelc/" + kMarker, "other");
    hub.addFile(remote, "vocab.json", "{}");
    ModelHub::download(variant, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr);
    const fs::path folder = models / "parakeet-eou-streaming" / "160ms";
    EXPECT_EQ(read(folder / "streaming_encoder.mlmodelc" / kMarker), "weights");
    EXPECT_EQ(read(folder / "tokenizer.model"), "tok");
    EXPECT_EQ(read(folder / "vocab.json"), "{}");
    EXPECT_EQ(hub.count("/api/models/" + remote + "/tree/main/320ms"), 0u);
}

TEST_F(ModelHubTest, MissingModelAfterDownloadAndOfflineMode) {
    hub.addFile("Halvora/silero-vad-coreml", "vocab.json", "{}");
    try {
        ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "silero-vad-unified-256ms-v6.2.1.mlmodelc");
    }
    ModelHub::setOfflineMode(true);
    const auto before = hub.requests().size();
    try {
        ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_STREQ(e.what(), "Sonwright offline mode: download(silero-vad) blocked");
    }
    EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(ModelHubTest, ListingPathsThatLeaveTheModelFolderAreRefused) {
    Repo open = Repo::vad;
    struct Case {
        std::string entry;
    };
    const Case cases[] = {{R"({"type":"file","path":"../escaped.json","size":3})"},
                          {R"({"type":"file","path":"/tmp/absolute.json","size":3})"},
                          {R"({"type":"file","path":"a/../../escaped.json","size":3})"}};
    for (const auto& c : cases) {
        LoopbackHub localHub;
        ModelRegistry::setBaseURL(localHub.baseUrl());
        localHub.addRawEntry("Halvora/silero-vad-coreml", "", c.entry);
        EXPECT_THROW(ModelHub::download(open, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr),
                     UnsafeRepositoryPathError)
            << c.entry;
        EXPECT_THROW(ModelHub::download(open, "", dir / "dest", DownloadConfig::defaultConfig(), nullptr, nullptr),
                     UnsafeRepositoryPathError);
        EXPECT_EQ(localHub.count("/Halvora/silero-vad-coreml/resolve"), 0u);
    }
    EXPECT_FALSE(fs::exists(dir / "escaped.json"));

    // A link inside the model folder must not carry a download out of it.
    ModelRegistry::setBaseURL(hub.baseUrl());
    hub.addFile("Halvora/silero-vad-coreml", "silero-vad-unified-256ms-v6.2.1.mlmodelc/sub/file.bin", "abc");
    fs::create_directories(models / "silero-vad");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", models / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc");
    EXPECT_THROW(ModelHub::download(open, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr),
                 UnsafeRepositoryPathError);
    EXPECT_FALSE(fs::exists(dir / "outside" / "sub"));
}

TEST_F(ModelHubTest, SubfolderDownloadRunsConcurrentlyAndSkips) {
    for (int i = 0; i < 9; ++i)
        hub.addFile("Halvora/silero-vad-coreml", "voices/v" + std::to_string(i) + ".bin", pattern(200 + i));
    hub.addFile("Halvora/silero-vad-coreml", "voices/skip/x.bin", "x");
    hub.addFile("Halvora/silero-vad-coreml", "voices/empty.bin", "");
    DownloadConfig config{30, 1, 0, 3};
    ModelHub::download(repo, "voices", dir / "dest", config, record(),
                       [](const std::string& path) { return path == "voices/skip"; });
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(read(dir / "dest" / "voices" / ("v" + std::to_string(i) + ".bin")), pattern(200 + i));
    }
    EXPECT_TRUE(fs::exists(dir / "dest" / "voices" / "empty.bin"));
    EXPECT_FALSE(fs::exists(dir / "dest" / "voices" / "skip"));
    EXPECT_EQ(hub.count("/api/models/Halvora/silero-vad-coreml/tree/main/voices/skip"), 0u);
    double last = 0;
    for (const auto& p : progress) {
        EXPECT_GE(p.fractionCompleted, last);
        last = p.fractionCompleted;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_EQ(progress.back().phase, DownloadPhase::downloading(10, 10));
}

TEST_F(ModelHubTest, SubfolderDownloadStopsOnFirstFailure) {
    for (int i = 0; i < 6; ++i)
        hub.addFile("Halvora/silero-vad-coreml", "voices/v" + std::to_string(i) + ".bin", pattern(50));
    hub.script("/Halvora/silero-vad-coreml/resolve/main/voices/v0.bin", LoopbackHub::answer(403, "{}"));
    DownloadConfig config{30, 1, 0, 0};  // below 1: one file at a time
    EXPECT_THROW(ModelHub::download(repo, "voices", dir / "dest", config, nullptr, nullptr), DownloadError);
    EXPECT_FALSE(fs::exists(dir / "dest" / "voices" / "v1.bin"));
}

// A model that loads when its marker holds "good".
struct FakeModel : CompiledModel {};

class LoadingTest : public ModelHubTest {
protected:
    void SetUp() override {
        addCompiledModel("silero-vad-unified-256ms-v6.2.1.mlmodelc", "good");
        hub.addFile("Halvora/silero-vad-coreml", "vocab.json", "{}");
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
    auto result = ModelHub::loadModels(repo, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}, models,
                                       quillmere::runtime::ComputeUnits::all, std::nullopt,
                                       DownloadConfig::defaultConfig(), record(), loader);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(progress.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
    EXPECT_NE(std::find(progress.begin(), progress.end(),
                        DownloadProgress{0.5, DownloadPhase::compiling("silero-vad-unified-256ms-v6.2.1.mlmodelc")}),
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
    hub.addFile("Halvora/silero-vad-coreml", "silero-vad-unified-256ms-v6.2.1.mlmodelc/" + kMarker,
                referenceModelFile());
    hub.addFile("Halvora/silero-vad-coreml", "vocab.json", "{}");
    auto models = ModelHub::loadModels(repo, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}, this->models,
                                       quillmere::runtime::ComputeUnits::cpuOnly, std::nullopt,
                                       DownloadConfig::defaultConfig(), nullptr);
    auto runtimeModel =
        std::dynamic_pointer_cast<RuntimeCompiledModel>(models.at("silero-vad-unified-256ms-v6.2.1.mlmodelc"));
    ASSERT_TRUE(runtimeModel);
    auto outputs = runtimeModel->model()->predict(
        {{"input", quillmere::runtime::Tensor::fromValues<float>({1, 2}, {1.0f, 2.0f})}});
    EXPECT_EQ(outputs.at("output").toFloats(), (std::vector<float>{1.5f, 1.5f}));
}

TEST_F(LoadingTest, RuntimeLoaderRejectsAFolderWithoutAModel) {
    // The hub serves a marker file that is no model: the runtime refuses it twice, and the
    // diagnosis finds the download intact.
    EXPECT_THROW(ModelHub::loadModels(repo, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}, models,
                                      quillmere::runtime::ComputeUnits::cpuOnly, std::nullopt,
                                      DownloadConfig::defaultConfig(), nullptr),
                 quillmere::runtime::RuntimeError);
    EXPECT_EQ(logs.countContaining("First load failed: "), 1u);
    EXPECT_EQ(logs.countContaining("files match their published HuggingFace sizes"), 1u);
}

TEST_F(LoadingTest, CorruptCacheIsPurgedAndDownloadedOnce) {
    const fs::path folder = models / "silero-vad";
    write(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / kMarker, "damaged");
    write(folder / "vocab.json", "{}");
    auto result = ModelHub::loadModels(repo, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}, models,
                                       quillmere::runtime::ComputeUnits::all, std::nullopt,
                                       DownloadConfig::defaultConfig(), nullptr, loader);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(logs.countContaining("First load failed: cannot load silero-vad-unified-256ms-v6.2.1.mlmodelc"), 1u);
    EXPECT_EQ(logs.countContaining("Successfully deleted corrupted cache at"), 1u);
}

TEST_F(LoadingTest, LoadWithRecoveryFindsIncompleteCacheBeforeLoading) {
    const fs::path folder = models / "silero-vad";
    write(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "weights" / "weight.bin", "x");  // no marker
    write(folder / "vocab.json", "{}");
    int calls = 0;
    int value = ModelHub::loadWithRecovery(repo, models, {"silero-vad-unified-256ms-v6.2.1.mlmodelc", "vocab.json"},
                                           std::nullopt, DownloadConfig::defaultConfig(), nullptr, [&] {
                                               ++calls;
                                               return 7;
                                           });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(read(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / kMarker), "good");
    EXPECT_EQ(logs.countContaining("Models missing or incomplete in cache at"), 1u);
    EXPECT_EQ(logs.countContaining("[\"silero-vad-unified-256ms-v6.2.1.mlmodelc\"]"), 1u);
}

TEST_F(LoadingTest, TwoFailuresGiveOnePurgeOneDownloadAndOneDiagnosis) {
    int calls = 0;
    EXPECT_THROW(ModelHub::loadWithRecovery(repo, models, {"silero-vad-unified-256ms-v6.2.1.mlmodelc", "vocab.json"},
                                            std::nullopt, DownloadConfig::defaultConfig(), nullptr,
                                            [&]() -> int {
                                                ++calls;
                                                throw std::runtime_error("unsupported operator");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logs.countContaining("Successfully deleted corrupted cache at"), 1u);
    EXPECT_EQ(logs.countContaining("Load still failing but all 4 required silero-vad files match their published "
                                   "HuggingFace sizes"),
              1u);
    EXPECT_EQ(hub.count("/Halvora/silero-vad-coreml/resolve/main/silero-vad-unified-256ms-v6.2.1.mlmodelc/" + kMarker),
              2u);
}

TEST_F(LoadingTest, TruncatedCacheDiagnosis) {
    write(models / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "weights" / "weight.bin", "x");
    ModelHub::logLoadFailureSizeDiagnosis(repo, models, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"});
    EXPECT_EQ(logs.countContaining("Load still failing and 3 silero-vad file(s) are smaller than their published "
                                   "HuggingFace size"),
              1u);
    EXPECT_EQ(logs.countContaining("silero-vad-unified-256ms-v6.2.1.mlmodelc/weights/weight.bin (1/8 bytes)"), 1u);

    ModelHub::setOfflineMode(true);
    LoopbackHub::Scripted none;
    const auto before = logs.lines().size();
    ModelHub::logLoadFailureSizeDiagnosis(repo, models, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"});
    EXPECT_EQ(logs.lines().size(), before);
}

TEST_F(LoadingTest, TransientFailuresAndOfflineKeepTheCache) {
    const fs::path folder = models / "silero-vad";
    write(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / kMarker, "good");
    write(folder / "vocab.json", "{}");
    int calls = 0;
    auto failRateLimited = [&]() -> int {
        ++calls;
        throw DownloadError::rateLimited(429, "busy");
    };
    EXPECT_THROW(ModelHub::loadWithRecovery(repo, models, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}, std::nullopt,
                                            DownloadConfig::defaultConfig(), nullptr, failRateLimited),
                 DownloadError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(fs::exists(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / kMarker));
    EXPECT_EQ(logs.countContaining("Load failed with transient network error; preserving model cache for resume."), 1u);

    fs::remove_all(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc");
    ModelHub::setOfflineMode(true);
    try {
        ModelHub::loadWithRecovery(repo, models, {"silero-vad-unified-256ms-v6.2.1.mlmodelc", "vocab.json"},
                                   std::nullopt, DownloadConfig::defaultConfig(), nullptr, [] { return 1; });
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(e.missing(), (std::vector<std::string>{"silero-vad-unified-256ms-v6.2.1.mlmodelc"}));
    }
}

}  // namespace

namespace {

TEST_F(LoadingTest, CancelledOrOfflineFailuresNeitherPurgeNorRetry) {
    const fs::path folder = models / "silero-vad";
    write(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / kMarker, "good");
    struct Case {
        bool offline;
        std::exception_ptr error;
        const char* logged;
    };
    const Case cases[] = {
        {false, std::make_exception_ptr(CancellationError()), "Load cancelled; preserving model cache. "},
        {true, std::make_exception_ptr(std::runtime_error("corrupt model")),
         "Offline mode: load failed and re-download blocked. corrupt model"},
    };
    for (const auto& c : cases) {
        ModelHub::setOfflineMode(c.offline);
        int calls = 0;
        try {
            ModelHub::loadWithRecovery(repo, models, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}, std::nullopt,
                                       DownloadConfig::defaultConfig(), nullptr, [&]() -> int {
                                           ++calls;
                                           std::rethrow_exception(c.error);
                                       });
            FAIL();
        } catch (...) {
            EXPECT_EQ(std::current_exception() == c.error, true);
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(logs.countContaining(c.logged), 1u);
        EXPECT_TRUE(fs::exists(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / kMarker));
    }
    EXPECT_EQ(logs.countContaining("Successfully deleted corrupted cache"), 0u);
    ModelHub::setOfflineMode(false);
}

TEST_F(LoadingTest, NamesThatLeaveTheRepositoryFolderAreRefusedBeforeAnyRequest) {
    write(models / "secret.bin", "keep");
    for (const std::string name : {"../secret.bin", "/etc/passwd", "a/./b.mlmodelc"}) {
        EXPECT_THROW(ModelHub::loadWithRecovery(repo, models, {name}, std::nullopt, DownloadConfig::defaultConfig(),
                                                nullptr, [] { return 1; }),
                     UnsafeRepositoryPathError);
        EXPECT_THROW(ModelHub::loadModels(repo, {name}, models, quillmere::runtime::ComputeUnits::cpuOnly, std::nullopt,
                                          DownloadConfig::defaultConfig(), nullptr, loader),
                     UnsafeRepositoryPathError);
        // A variant becomes a required name of the diarizer repositories.
        EXPECT_THROW(ModelHub::download(Repo::sortformer, models, name, {}, DownloadConfig::defaultConfig(), nullptr),
                     UnsafeRepositoryPathError);
    }
    EXPECT_EQ(loads, 0);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(read(models / "secret.bin"), "keep");
}

}  // namespace
