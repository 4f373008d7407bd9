#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/AsrModels.hpp"
#include "Sonwright/Shared/Cancellation.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include "Sonwright/support/HubTestBase.hpp"
#include "Sonwright/support/TransducerTestModels.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace sonwright;
using namespace sonwright::testing;
using quillmere::runtime::ComputeUnits;

namespace {

using V = AsrModelVersion;
using P = ParakeetEncoderPrecision;

TEST(AsrModelVersions, ConstantsAndFiles) {
    struct Row {
        V version;
        std::int64_t blank, hidden, layers;
        bool fused;
        std::string folder, decoder, joint, vocabulary;
    };
    for (const auto& r : std::vector<Row>{{V::v2, 1024, 1024, 2, false, "parakeet-tdt-0.6b-v2", "Decoder.mlmodelc",
                                           "JointDecision.mlmodelc", "parakeet_vocab.json"},
                                          {V::v3, 8192, 1024, 2, false, "parakeet-tdt-0.6b-v3", "Decoder.mlmodelc",
                                           "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
                                          {V::tdtCtc110m, 1024, 512, 1, true, "parakeet-tdt-ctc-110m",
                                           "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
                                          {V::tdtJa, 3072, 1024, 2, false, "parakeet-ja", "Decoderv2.mlmodelc",
                                           "Jointerv2.mlmodelc", "vocab.json"}}) {
        EXPECT_EQ(AsrModelVersions::blankId(r.version), r.blank);
        EXPECT_EQ(AsrModelVersions::encoderHiddenSize(r.version), r.hidden);
        EXPECT_EQ(AsrModelVersions::decoderLayers(r.version), r.layers);
        EXPECT_EQ(AsrModelVersions::hasFusedEncoder(r.version), r.fused);
        EXPECT_EQ(AsrModelVersions::repo(r.version).folderName(), r.folder);
        EXPECT_EQ(AsrModels::decoderFileName(r.version), r.decoder);
        EXPECT_EQ(AsrModels::jointFileName(r.version), r.joint);
        EXPECT_EQ(AsrModels::vocabularyFileName(r.version), r.vocabulary);
        AsrModels set;
        set.version = r.version;
        set.encoder = nullptr;
        EXPECT_EQ(set.usesSplitFrontend(), !r.fused);
    }
    EXPECT_EQ(AsrModels::encoderFileName(V::v3, P::int8V2), "Encoder_v2.mlmodelc");
    EXPECT_EQ(AsrModels::variant(V::v3, P::int8V2), "int8-v2");
    EXPECT_EQ(AsrModels::encoderFileName(V::v2, P::int4), "Encoder.mlmodelc");
    EXPECT_FALSE(AsrModels::variant(V::v2, P::int4));
    EXPECT_EQ(AsrModels::requiredModels(V::tdtCtc110m, P::int8), ModelNames::ASR::requiredModelsFused());
    EXPECT_EQ(AsrModels::requiredModelNames(), ModelNames::ASR::requiredModels());
}

TEST(AsrModels, ConfigurationsAndErrors) {
    EXPECT_STREQ(
        AsrModelsError::modelNotFound("parakeet_vocab.json", "/m/parakeet-tdt-0.6b-v3/parakeet_vocab.json").what(),
        "ASR model 'parakeet_vocab.json' not found at: /m/parakeet-tdt-0.6b-v3/parakeet_vocab.json");
    EXPECT_STREQ(AsrModelsError::downloadFailed("x").what(), "Failed to download ASR models: x");
    EXPECT_STREQ(AsrModelsError::loadingFailed("x").what(), "Failed to load ASR models: x");
    EXPECT_STREQ(AsrModelsError::modelCompilationFailed("x").what(),
                 "Failed to compile ASR models: x. Try deleting the models and re-downloading.");

    const auto defaults = AsrModels::defaultConfiguration();
    EXPECT_EQ(defaults.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);
    {
        quillmere::testing::ScopedEnv ci("CI", "");
        const auto c = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(c.computeUnits, ComputeUnits::cpuOnly);
        EXPECT_FALSE(c.allowLowPrecisionAccumulationOnGPU);
    }
    quillmere::testing::ScopedEnv noCi("CI", std::nullopt);
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

class AsrModelsCache : public HubTestBase {
protected:
    AsrModelsCache() { registerTransducerTestArchitectures(); }

    fs::path root = dir / "Models";
    fs::path folder(V version) const { return root / AsrModelVersions::repo(version).folderName(); }

    // Serves a complete set of the version from the loopback hub.
    void serve(V version, P precision = P::int8, const std::string& vocabulary = "") {
        const fs::path served = dir / "served" / AsrModelVersions::repo(version).folderName();
        writeModelSet(served, version, precision);
        if (!vocabulary.empty()) write(served / AsrModels::vocabularyFileName(version), vocabulary);
        for (const auto& entry : fs::recursive_directory_iterator(served)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(AsrModelVersions::repo(version).remotePath(), fs::relative(entry.path(), served).string(),
                        read(entry.path()));
        }
    }

    quillmere::testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
};

TEST_F(AsrModelsCache, PresenceChecksFollowTheDirectoryRule) {
    // A v3 folder with the 4-bit encoder only.
    writeModelSet(folder(V::v3), V::v3, P::int4);
    EXPECT_TRUE(AsrModels::modelsExist(folder(V::v3), V::v3, P::int4));
    EXPECT_FALSE(AsrModels::modelsExist(folder(V::v3), V::v3, P::int8));
    EXPECT_FALSE(AsrModels::modelsExist(folder(V::v3)));  // assumes int8
    // Any last component stands for the version's folder beside it.
    EXPECT_TRUE(AsrModels::modelsExist(root / "custom-name", V::v3, P::int4));
    fs::remove(folder(V::v3) / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder(V::v3), V::v3, P::int4));

    // The version is read from the path: the small model's key wins over v2's; no key means v3.
    const fs::path both = root / "parakeet-tdt-0.6b-v2" / "parakeet-tdt-ctc-110m";
    writeModelSet(both, V::tdtCtc110m);
    EXPECT_TRUE(AsrModels::modelsExist(both));
    writeModelSet(folder(V::v3), V::v3);
    EXPECT_TRUE(AsrModels::modelsExist(root / "somewhere"));
}

TEST_F(AsrModelsCache, VocabularyFormats) {
    struct Case {
        std::string json;
        std::optional<Vocabulary> vocabulary;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"5":"a","+7":"b","x":"c"})", Vocabulary{{5, "a"}, {7, "b"}}, ""},
        {R"(["a","b"])", Vocabulary{{0, "a"}, {1, "b"}}, ""},
        {R"({"5":3})", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"(["a",1])", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"("text")", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"({"5":)", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const auto& c : cases) {
        write(folder(V::v3) / "parakeet_vocab.json", c.json);
        try {
            EXPECT_EQ(AsrModels::loadVocabulary(folder(V::v3), V::v3), *c.vocabulary) << c.json;
        } catch (const AsrModelsError& e) {
            EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(e.what(), c.error) << c.json;
        }
    }
    EXPECT_EQ(logs.countContaining("Failed to load or parse vocabulary file at "), 1u);
    try {
        AsrModels::loadVocabulary(folder(V::tdtJa), V::tdtJa);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.location(), folder(V::tdtJa) / "vocab.json");
    }
    EXPECT_EQ(logs.countContaining("Please ensure the vocab file is downloaded with the models."), 1u);
}

TEST_F(AsrModelsCache, DownloadFetchesOnlyWhatIsMissing) {
    writeModelSet(folder(V::v3), V::v3);
    EXPECT_EQ(AsrModels::download(folder(V::v3), false, V::v3, P::int8), folder(V::v3));
    EXPECT_EQ(logs.countContaining("Downloading ASR models to: "), 1u);
    EXPECT_EQ(logs.countContaining("ASR models already present at: "), 1u);
    EXPECT_TRUE(hub.requests().empty());

    // The models are there but the vocabulary is not: only the vocabulary is fetched (from a
    // repository that holds the files themselves; v3 and v2 are converted here instead).
    writeModelSet(folder(V::tdtJa), V::tdtJa);
    fs::remove(folder(V::tdtJa) / "vocab.json");
    serve(V::tdtJa, P::int8, std::string(123456, ' ') + "[\"a\"]");
    AsrModels::download(folder(V::tdtJa), false, V::tdtJa, P::int8);
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].path, "/Halvora/parakeet-0.6b-ja-coreml/resolve/main/vocab.json");
    EXPECT_EQ(logs.countContaining("Vocabulary vocab.json missing after model download; fetching directly"), 1u);
    EXPECT_EQ(logs.countContaining("Downloaded vocabulary vocab.json (120 KB)"), 1u);
    EXPECT_EQ(logs.countContaining("Successfully downloaded ASR models"), 1u);
}

TEST_F(AsrModelsCache, ForcedDownloadReplacesTheFolderFromTheHub) {
    serve(V::tdtJa);
    write(folder(V::tdtJa) / "stale.bin", "old");
    AsrModels::download(folder(V::tdtJa), true, V::tdtJa, P::int8);
    EXPECT_FALSE(fs::exists(folder(V::tdtJa) / "stale.bin"));
    EXPECT_TRUE(AsrModels::modelsExist(folder(V::tdtJa), V::tdtJa, P::int8));
}

TEST_F(AsrModelsCache, LoadsACompleteCacheWithItsComputeUnits) {
    writeModelSet(folder(V::v3), V::v3);
    auto models = AsrModels::load(folder(V::v3), std::nullopt, V::v3, P::int8);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_EQ(models.configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ComputeUnits::cpuOnly);
    const std::vector<std::string> expected{"Loading ASR models from: " + folder(V::v3).string(),
                                            "Loaded Preprocessor.mlmodelc with compute units: cpuOnly",
                                            "Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine",
                                            "Loaded JointDecisionv3.mlmodelc",
                                            "Loaded vocabulary with 1000 tokens from " +
                                                (folder(V::v3) / "parakeet_vocab.json").string(),
                                            "Successfully loaded all ASR models with optimized compute units"};
    std::vector<std::string> lines;
    for (const auto& l : logs.lines()) {
        if (l.category == "AsrModels") lines.push_back(l.message);
    }
    EXPECT_EQ(lines, expected);

    // The loaded set recognizes speech.
    auto asr = AsrManager::create({}, models);
    TdtDecoderState state(2);
    EXPECT_EQ(asr->transcribe(speechAudio({0, 0, 7, 0, 0, 0}), state).text, "w7");

    quillmere::runtime::ModelConfiguration all;
    all.computeUnits = ComputeUnits::all;
    models = AsrModels::load(folder(V::v3), all, V::v3, P::int8, ComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(models.decoder->configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(models.joint->configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(models.configuration.computeUnits, ComputeUnits::all);
    EXPECT_EQ(logs.countContaining("Loaded Encoder.mlmodelc with compute units: cpuOnly"), 1u);
}

TEST_F(AsrModelsCache, ADamagedModelIsPurgedAndFetchedAgainOnce) {
    serve(V::tdtJa);
    writeModelSet(folder(V::tdtJa), V::tdtJa);
    write(folder(V::tdtJa) / "Decoderv2.mlmodelc" / "model.gguf", "damaged");
    auto models = AsrModels::downloadAndLoad(folder(V::tdtJa), std::nullopt, V::tdtJa, P::int8);
    EXPECT_TRUE(models.decoder);
    EXPECT_EQ(logs.countContaining("First load failed: "), 1u);
    EXPECT_EQ(logs.countContaining("Successfully deleted corrupted cache at " + folder(V::tdtJa).string()), 1u);
}

TEST_F(AsrModelsCache, CancelledOrOfflineLoadsKeepTheCache) {
    writeModelSet(folder(V::v3), V::v3);
    fs::remove_all(folder(V::v3) / "Decoder.mlmodelc");
    serve(V::v3);
    std::stop_source stop;
    stop.request_stop();
    try {
        AsrModels::load(folder(V::v3), std::nullopt, V::v3, P::int8, std::nullopt, nullptr, stop.get_token());
        FAIL();
    } catch (...) {
        EXPECT_TRUE(RetryPolicy::isCancellation(std::current_exception()));
    }
    EXPECT_TRUE(fs::exists(folder(V::v3) / "Encoder.mlmodelc"));
    EXPECT_EQ(logs.countContaining("Load cancelled; preserving model cache. "), 1u);

    // A vocabulary that went missing fails the load after every model compiled.
    writeModelSet(folder(V::v3), V::v3);
    fs::remove(folder(V::v3) / "parakeet_vocab.json");
    try {
        AsrModels::load(folder(V::v3), std::nullopt, V::v3, P::int8);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    }
    EXPECT_EQ(logs.countContaining("Loaded JointDecisionv3.mlmodelc"), 1u);
}

TEST_F(AsrModelsCache, TheSmallModelsCtcHeadIsOptional) {
    writeModelSet(folder(V::tdtCtc110m), V::tdtCtc110m);
    writeJoint(folder(V::tdtCtc110m) / "CtcHead.mlmodelc", {.hidden = 512});
    auto models = AsrModels::load(folder(V::tdtCtc110m), std::nullopt, V::tdtCtc110m, P::int8);
    EXPECT_TRUE(models.ctcHead);
    EXPECT_FALSE(models.encoder);
    EXPECT_EQ(logs.countContaining("[Beta] Loaded CTC head model from local directory"), 1u);
    EXPECT_TRUE(hub.requests().empty());

    fs::remove_all(folder(V::tdtCtc110m) / "CtcHead.mlmodelc");
    HFClient::setOfflineMode(true);
    models = AsrModels::load(folder(V::tdtCtc110m), std::nullopt, V::tdtCtc110m, P::int8);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_EQ(logs.countContaining("CTC head model not available: "), 1u);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AsrModelsCache, DefaultFoldersAndValidation) {
    const fs::path v3 = AsrModels::defaultCacheDirectory(V::v3);
    EXPECT_EQ(v3, dir / "data" / "Sonwright" / "Models" / "parakeet-tdt-0.6b-v3");
    EXPECT_FALSE(AsrModels::isModelValid(V::v3, P::int8));
    EXPECT_EQ(logs.countContaining("Model validation failed: model files not found"), 1u);

    writeModelSet(v3, V::v3);
    EXPECT_TRUE(AsrModels::isModelValid(V::v3, P::int8));
    EXPECT_EQ(AsrModels::loadWithAutoRecovery(std::nullopt, std::nullopt).version, V::v3);
    write(v3 / "JointDecisionv3.mlmodelc" / "model.gguf", "damaged");
    EXPECT_FALSE(AsrModels::isModelValid(V::v3, P::int8));
    EXPECT_EQ(logs.countContaining("Model validation failed: Joint - "), 1u);

    writeModelSet(AsrModels::defaultCacheDirectory(V::tdtCtc110m), V::tdtCtc110m);
    EXPECT_TRUE(AsrModels::isModelValid(V::tdtCtc110m, P::int8));
}

}  // namespace
