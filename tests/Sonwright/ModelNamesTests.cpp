#include "Sonwright/Shared/ModelNames.hpp"
#include "Sonwright/Shared/SortformerConfig.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

using namespace sonwright;
using quillmere::testing::ScopedEnv;
using Names = std::set<std::string>;

namespace {

TEST(Repo, EveryRowKeepsTheNamingRules) {
    std::unordered_set<std::string> folders;
    for (Repo repo : Repo::allCases()) {
        EXPECT_EQ(repo.rawValue(), "Halvora/" + repo.name());
        EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), repo);
        if (!repo.subPath()) {
            EXPECT_EQ(repo.remotePath(), repo.rawValue()) << repo.name();
        } else if (repo != Repo::nemotronStreaming2240 && repo != Repo::nemotronStreaming1120 &&
                   repo != Repo::nemotronStreaming560) {
            EXPECT_EQ(repo.remotePath() + "/" + *repo.subPath(), repo.rawValue());
        }
        EXPECT_TRUE(folders.insert(repo.folderName()).second) << "shared local folder " << repo.folderName();
    }
    EXPECT_EQ(Repo::allCases().size(), 39u);
    EXPECT_EQ(Repo::allCases().front(), Repo::vad);
    EXPECT_EQ(Repo::allCases().back(), Repo::cantrelNano);
}

TEST(Repo, RowsWithValuesOfTheirOwn) {
    struct Case {
        Repo repo;
        std::string folder;
        std::string remote;
        std::optional<std::string> subPath;
    };
    const Case cases[] = {
        {Repo::vad, "silero-vad", "Halvora/silero-vad-coreml", std::nullopt},
        {Repo::parakeetV3, "parakeet-tdt-0.6b-v3", "Halvora/parakeet-tdt-0.6b-v3-coreml", std::nullopt},
        {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Halvora/parakeet-ctc-110m-coreml", std::nullopt},
        {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m", "Halvora/parakeet-tdt-ctc-110m-coreml", std::nullopt},
        {Repo::parakeetJa, "parakeet-ja", "Halvora/parakeet-0.6b-ja-coreml", std::nullopt},
        {Repo::nemotronStreaming560, "nemotron-streaming/560ms", "Halvora/nemotron-speech-streaming-en-0.6b-coreml",
         "nemotron_coreml_560ms"},
        {Repo::nemotronMultilingual, "nemotron-multilingual",
         "Halvora/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt},
        {Repo::diarizer, "speaker-diarization", "Halvora/speaker-diarization-coreml", std::nullopt},
        {Repo::kokoro, "kokoro", "Halvora/kokoro-82m-coreml", std::nullopt},
        {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "Halvora/kokoro-82m-coreml", "ANE"},
        {Repo::sortformer, "sortformer", "Halvora/diar-streaming-sortformer-coreml", std::nullopt},
        {Repo::lseendCallHome, "ls-eend/ch", "Halvora/ls-eend-coreml", "optimized/ch"},
        {Repo::styletts2, "styletts2", "Halvora/StyleTTS-2-coreml", "iteration_3/compiled"},
        {Repo::cohereTranscribeCoreml, "cohere-transcribe/q8", "Halvora/cohere-transcribe-03-2026-coreml", "q8"},
        {Repo::cantrelNano, "cantrel-v2-coreml/nano", "Halvora/cantrel-v2-coreml", "nano"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.repo.folderName(), c.folder);
        EXPECT_EQ(c.repo.remotePath(), c.remote);
        EXPECT_EQ(c.repo.subPath(), c.subPath) << c.folder;
    }
    EXPECT_EQ(Repo::fromRawValue("Halvora/silero-vad-coreml"), Repo::vad);
    EXPECT_EQ(Repo::fromRawValue("Halvora/silero-vad-coreml/"), std::nullopt);
    EXPECT_EQ(Repo::fromRawValue("halvora/silero-vad-coreml"), std::nullopt);
    EXPECT_EQ(Repo::nemotronStreaming560.name(), "nemotron-speech-streaming-en-0.6b-coreml/560ms");
    EXPECT_EQ(std::hash<Repo>()(Repo::vad), std::hash<std::string>()("Halvora/silero-vad-coreml"));
}

TEST(ModelNames, RequiredNamesByRepositoryAndVariant) {
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        Names expected;
    };
    const Names v3Base{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
    auto v3 = [&](const char* encoder) {
        Names n = v3Base;
        n.insert(encoder);
        return n;
    };
    const Case cases[] = {
        {Repo::vad, "anything", {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::parakeetV3, std::nullopt, v3("Encoder.mlmodelc")},
        {Repo::parakeetV3, "int4", v3("EncoderInt4.mlmodelc")},
        {Repo::parakeetV3, "INT4", v3("Encoder.mlmodelc")},
        {Repo::parakeetV3, "int8-v2", v3("Encoder_v2.mlmodelc")},
        {Repo::parakeetV3, "int8v2", v3("Encoder.mlmodelc")},
        {Repo::parakeetV2,
         "int4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetTdtCtc110m,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::diarizer,
         "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::sortformer, "v3/palettized/Sortformer_v2.1.mlmodelc", {"v3/palettized/Sortformer_v2.1.mlmodelc"}},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::canary1bV2,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
          "vocab.json"}},
        {Repo::canary1bV2,
         "fp16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
        {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
        {Repo::senseVoiceSmall, "INT8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::nemotronStreaming1120,
         std::nullopt,
         {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
          "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
        {Repo::parakeetEou320,
         std::nullopt,
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::cantrelMicro, std::nullopt, {"encoder.mlmodelc"}},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.expected)
            << c.repo.name() << " " << c.variant.value_or("(none)");
    }
    for (Repo repo : Repo::allCases()) EXPECT_FALSE(ModelNames::getRequiredModelNames(repo, std::nullopt).empty());

    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::lseendCallHome, std::nullopt),
              ModelNames::LSEEND::requiredModels());
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::styletts2, "t96"), ModelNames::StyleTTS2::requiredModels());
    EXPECT_EQ(ModelNames::StyleTTS2::requiredModels().size(), 8u);
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::styletts2, "all").size(), 14u);
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::nemotronMultilingual, std::nullopt).size(), 7u);
    EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
}

TEST(ModelNames, EncoderPrecisionRawValues) {
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int8-v2"), ParakeetEncoderPrecision::int8V2);
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int8v2"), std::nullopt);
    std::vector<std::string> files;
    for (auto p : ParakeetEncoderPrecision::allCases()) files.push_back(p.rawValue() + ":" + p.encoderFileName());
    EXPECT_EQ(files, (std::vector<std::string>{"int8:Encoder.mlmodelc", "int8-v2:Encoder_v2.mlmodelc",
                                               "int4:EncoderInt4.mlmodelc"}));
}

TEST(ModelNames, RecognitionFamilies) {
    using namespace ModelNames;
    EXPECT_EQ(ParakeetUnified::requiredModels(std::nullopt).size(), 4u);
    EXPECT_EQ(ParakeetUnified::requiredModels(std::string("streaming-fp16")).size(), 4u);
    EXPECT_TRUE(
        ParakeetUnified::requiredModels(std::string("offline-fp16")).count("parakeet_unified_encoder.mlmodelc"));
    EXPECT_TRUE(
        ParakeetUnified::requiredModels(std::string("offline")).count("parakeet_unified_encoder_int8.mlmodelc"));
    EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              ParakeetUnified::streamingEncoderFp16File);
    EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::int8),
              ParakeetUnified::offlineEncoderInt8File);
    for (auto precision : {CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8}) {
        EXPECT_EQ(Canary::requiredModels(precision).size(), 5u);
        EXPECT_TRUE(Canary::requiredModels(precision).count("vocab.json"));
    }
    EXPECT_TRUE(Canary::requiredModels(CanaryPrecision::int8).count("DecoderInt8.mlmodelc"));
    EXPECT_FALSE(NemotronStreaming::requiredModels().count("encoder.mlmodelc"));
    EXPECT_EQ(CohereTranscribe::requiredModelsLegacy().count("cohere_decoder_cache_external.mlmodelc"), 1u);
}

TEST(ModelNames, SortformerBundlesAndCompatibility) {
    using namespace ModelNames::Sortformer;
    EXPECT_EQ(fileName(Variant::balancedV2_1, ModelPrecision::palettized),
              "v3/palettized/SortformerNvidiaLow_v2.1.mlmodelc");
    EXPECT_EQ(offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(bundle(defaultVariant), defaultBundle);
    EXPECT_EQ(requiredModels().size(), 7u);
    EXPECT_EQ(modelPrecisionFromRawValue("palettized"), ModelPrecision::palettized);
    SortformerConfig none;
    EXPECT_EQ(bundle(none), std::nullopt);
    SortformerConfig palettized = defaultConfiguration(Variant::efficientV2_1);
    palettized.precision = ModelPrecision::palettized;
    EXPECT_EQ(bundle(palettized), "v3/palettized/SortformerEfficient_v2.1.mlmodelc");

    for (auto variant : allVariants) EXPECT_TRUE(isCompatible(variant, defaultConfiguration(variant)));
    const SortformerConfig fast = defaultConfiguration(Variant::fastV2);
    EXPECT_FALSE(isCompatible(Variant::balancedV2, fast));     // FIFO 40 against 188
    EXPECT_FALSE(isCompatible(Variant::highContextV2, fast));  // window 112 against 3048
    SortformerConfig moved = fast;
    moved.chunkLen = 7;
    moved.chunkLeftContext = 0;
    EXPECT_TRUE(isCompatible(Variant::fastV2, moved));
    SortformerConfig cache = fast;
    cache.spkcacheLen = 187;
    EXPECT_FALSE(isCompatible(Variant::fastV2, cache));

    // A window that overflows 64 bits fits nothing, even where the wrapped product would match.
    SortformerConfig huge = fast;
    huge.chunkLen = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(isCompatible(Variant::fastV2, huge));
    SortformerConfig wraps = fast;
    wraps.chunkLen = 8;
    wraps.chunkLeftContext = 0;
    wraps.chunkRightContext = 8;
    wraps.subsamplingFactor = 7 + (std::int64_t{1} << 60);  // 16 x factor wraps to 112
    EXPECT_FALSE(isCompatible(Variant::fastV2, wraps));
}

TEST(ModelNames, LseendNames) {
    using namespace ModelNames::LSEEND;
    EXPECT_EQ(fileName(Variant::ami, StepSize::step100ms), "100ms/ls_eend_ami_100ms.mlmodelc");
    EXPECT_EQ(name(Variant::ami, StepSize::step100ms), "ls_eend_ami_100ms");
    EXPECT_EQ(defaultBundle(), (std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"}));
    EXPECT_EQ(stepSizeFromRawValue(0), std::nullopt);
    EXPECT_EQ(stepSizeFromRawValue(6), std::nullopt);
    EXPECT_EQ(stepSizeFromRawValue(5), StepSize::step500ms);
    EXPECT_EQ(requiredModels().size(), 20u);
    EXPECT_TRUE(requiredModels().count("500ms/ls_eend_ch_500ms.mlmodelc"));
    EXPECT_EQ(repo(Variant::dihard2), Repo::lseendDihard2);
}

TEST(ModelNames, SynthesisFamilies) {
    using namespace ModelNames;
    auto gpu8 = PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu);
    EXPECT_TRUE(gpu8.count("flowlm_stepv2.mlmodelc"));
    auto ane8 = PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane);
    EXPECT_TRUE(ane8.count("flowlm_step_ane.mlmodelc"));
    EXPECT_FALSE(ane8.count("flowlm_stepv2.mlmodelc"));
    EXPECT_EQ(PocketTTS::requiredModels(PocketTtsPrecision::fp16), PocketTTS::requiredModels());
    EXPECT_EQ(PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState).size(), 3u);

    EXPECT_TRUE(StyleTTS2::bucketModels(96).empty());

    auto ane = Supertonic3::requiredFiles(std::string("ane-int8"));
    EXPECT_EQ(ane.size(), 8u);
    EXPECT_TRUE(ane.count("VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"));
    EXPECT_FALSE(ane.count("VectorEstimator.mlmodelc"));
    EXPECT_TRUE(Supertonic3::requiredFiles(std::string("dyn-fp16"))
                    .count("VectorEstimatorVariants/VectorEstimator_fp16.mlmodelc"));
    EXPECT_EQ(Supertonic3::requiredFiles(std::nullopt), Supertonic3::requiredFiles());
    EXPECT_EQ(Supertonic3::vectorEstimatorFile(std::nullopt, 256),
              "VectorEstimatorVariants/VectorEstimator_L256.mlmodelc");
    EXPECT_EQ(Supertonic3::vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    EXPECT_EQ(Cantrel::synthesizerFile(256), "synthesizer_f256.mlmodelc");

    EXPECT_EQ(KokoroAne::requiredModelsZh().size(), 10u);
    EXPECT_EQ(KokoroAne::requiredModels().size(), 9u);
    EXPECT_EQ(KokoroAne::requiredModelsJa().size(), 9u);
}

TEST(ModelNames, LuxTtsVariantFromTheEnvironment) {
    using namespace ModelNames;
    struct Case {
        std::optional<std::string> value;
        std::string variant;
    };
    const Case cases[] = {{std::nullopt, "gpu"}, {"ANE\n", "ane"}, {"  gpu ", "gpu"}, {"npu", "gpu"}, {"", "gpu"}};
    for (const auto& c : cases) {
        ScopedEnv env("SONWRIGHT_LUXTTS_VARIANT", c.value);
        EXPECT_EQ(LuxTts::defaultVariant(), c.variant) << c.value.value_or("(unset)");
    }
    ScopedEnv env("SONWRIGHT_LUXTTS_VARIANT", "ane");
    EXPECT_TRUE(LuxTts::requiredFiles(std::nullopt).count("ane/TextEncoder.mlmodelc"));
    auto given = LuxTts::requiredFiles(std::string("custom"));
    EXPECT_EQ(given.size(), 6u);
    EXPECT_TRUE(given.count("custom/FmDecoder.mlmodelc"));
}

}  // namespace
