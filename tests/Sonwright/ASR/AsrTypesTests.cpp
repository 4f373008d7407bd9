#include "Core/JsonEncoder.hpp"
#include "Sonwright/ASR/ASRConfig.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/ASR/ASRResult.hpp"
#include "Sonwright/ASR/TdtConfig.hpp"
#include "Sonwright/ASR/TdtDecoderState.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace sonwright;
using quillmere::Json;
using quillmere::runtime::Tensor;

namespace {

const std::string mark = "\u2581";

TEST(ASRConstants, FramesAndMinimumLength) {
    for (auto [samples, frames] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}}) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
    }
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
}

TEST(ASRPerformanceMetrics, SummaryAndJson) {
    ASRPerformanceMetrics m{0.0123, 0.2, 0.05, 0.2623, 57.2f, 812.4f, std::nullopt};
    EXPECT_EQ(m.summary(), "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.200s\n- Decoder: 0.050s\n"
                           "- Total: 0.262s\n- RTFx: 57.2x real-time\n- Peak Memory: 812.4 MB\n"
                           "- GPU Utilization: N/A");
    auto withGpu = m;
    withGpu.gpuUtilization = 12.5f;
    EXPECT_TRUE(withGpu.summary().ends_with("\n- GPU Utilization: 12.5%"));

    Json j = m;
    EXPECT_EQ(j.size(), 6u);
    EXPECT_EQ(j.get<ASRPerformanceMetrics>(), m);
    j.erase("rtfx");
    EXPECT_THROW(j.get<ASRPerformanceMetrics>(), quillmere::JsonDecodingError);
    Json g = withGpu;
    EXPECT_EQ(g.get<ASRPerformanceMetrics>(), withGpu);
}

TEST(TdtConfig, DefaultsAndDurationBins) {
    const auto& c = TdtConfig::defaultConfig();
    EXPECT_TRUE(c.includeTokenDuration);
    EXPECT_EQ(c.maxSymbolsPerStep, 10);
    EXPECT_EQ(c.durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(c.blankId, 8192);
    EXPECT_EQ(c.boundarySearchFrames, 20);
    EXPECT_EQ(c.maxTokensPerChunk, 150);
    EXPECT_EQ(c.consecutiveBlankLimit, 5);

    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, c.durationBins), 0);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, c.durationBins), 4);
    for (std::int64_t bad : {5, -1}) {
        try {
            TdtDurationMapping::mapDurationBin(bad, c.durationBins);
            FAIL() << bad;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()),
                      "ASR processing failed: Duration bin index out of range: " + std::to_string(bad));
        }
    }
}

TEST(TdtDecoderState, ShapesResetAndUpdate) {
    for (std::int64_t layers : {1, 2}) {
        TdtDecoderState state(layers);
        EXPECT_EQ(state.hiddenState.shape(), (quillmere::runtime::Shape{layers, 1, 640}));
        EXPECT_EQ(state.cellState.shape(), (quillmere::runtime::Shape{layers, 1, 640}));
        for (float v : state.hiddenState.toFloats()) ASSERT_EQ(v, 0.0f);
    }

    TdtDecoderState state(2);
    const Tensor hidden = state.hiddenState;
    state.hiddenState.fill(0.5);
    state.cellState.fill(0.25);
    state.lastToken = 7;
    state.predictorOutput = Tensor::allocate({1, 640, 1}, quillmere::runtime::DataType::float32);
    state.timeJump = 3;
    TdtDecoderState copy = state;  // shares the tensors
    state.reset();
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_TRUE(state.hiddenState.sharesStorageWith(hidden));
    EXPECT_EQ(copy.cellState.toFloats(), std::vector<float>(1280, 0.0f));

    auto newHidden = Tensor::allocate({2, 1, 640}, quillmere::runtime::DataType::float32);
    const Tensor cell = state.cellState;
    state.update({{"h_out", newHidden}});
    EXPECT_TRUE(state.hiddenState.sharesStorageWith(newHidden));
    EXPECT_TRUE(state.cellState.sharesStorageWith(cell));
}

TEST(ASRConfig, DefaultsAndClamping) {
    const auto& d = ASRConfig::defaultConfig();
    EXPECT_EQ(d.sampleRate(), 16000);
    EXPECT_EQ(d.tdtConfig(), TdtConfig::defaultConfig());
    EXPECT_EQ(d.encoderHiddenSize(), 1024);
    EXPECT_EQ(d.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(d.streamingEnabled());
    EXPECT_EQ(d.streamingThreshold(), 480000);
    EXPECT_FALSE(d.melChunkContextOverride());
    EXPECT_TRUE(d.melChunkContext());
    EXPECT_FALSE(d.dualDecodeArbitration());
    EXPECT_TRUE(d.seamGapRepair());
    EXPECT_EQ(d.seamGapRepairMinGapSeconds(), 1.5);

    for (auto [given, stored] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}, {-3, 1}, {2, 2}}) {
        EXPECT_EQ(ASRConfig({.parallelChunkConcurrency = given}).parallelChunkConcurrency(), stored);
    }
    for (auto [given, stored] :
         std::vector<std::pair<double, double>>{{0.2, 0.5}, {0.5, 0.5}, {3.0, 3.0}, {NAN, 0.5}}) {
        EXPECT_EQ(ASRConfig({.seamGapRepairMinGapSeconds = given}).seamGapRepairMinGapSeconds(), stored);
    }
    EXPECT_FALSE(ASRConfig({.melChunkContextOverride = false}).melChunkContext());
}

TEST(ASRError, Descriptions) {
    EXPECT_STREQ(ASRError::notInitialized().what(), "AsrManager not initialized. Call initialize() first.");
    EXPECT_STREQ(ASRError::invalidAudioData().what(),
                 "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    EXPECT_STREQ(ASRError::modelLoadFailed().what(), "Failed to load Parakeet CoreML models.");
    EXPECT_STREQ(ASRError::modelCompilationFailed().what(), "CoreML model compilation failed after recovery attempts.");
    EXPECT_STREQ(ASRError::unsupportedPlatform("no").what(), "no");
    EXPECT_STREQ(ASRError::encoderInstantiationFailed("x").what(), "Encoder ANE program failed to instantiate: x");
    auto inner = std::make_exception_ptr(std::runtime_error("gone"));
    EXPECT_STREQ(ASRError::streamingConversionFailed(inner).what(), "Streaming audio conversion failed: gone");
    EXPECT_STREQ(ASRError::fileAccessFailed("/tmp/a.wav", inner).what(),
                 "Failed to access audio file at /tmp/a.wav: gone");
}

TokenTiming timing(std::string token, double start, double end) {
    return TokenTiming{std::move(token), 0, start, end, 1};
}

TEST(BuildWordTimings, GroupsPiecesIntoWords) {
    EXPECT_TRUE(buildWordTimings({}).empty());
    EXPECT_TRUE(buildWordTimings({timing("<blank>", 0, 1), timing("<pad>", 1, 2)}).empty());

    auto words =
        buildWordTimings({timing(mark + "the", 0.0, 0.1), timing("re", 0.1, 0.2), timing(mark + "cat", 0.3, 0.4)});
    EXPECT_EQ(words, (std::vector<WordTiming>{{"there", 0.0, 0.2}, {"cat", 0.3, 0.4}}));

    words = buildWordTimings({timing("ing", 0.0, 0.1), timing(" up", 0.2, 0.3)});
    EXPECT_EQ(words, (std::vector<WordTiming>{{"ing", 0.0, 0.1}, {"up", 0.2, 0.3}}));

    // A bare word mark starts an empty word, so the next piece starts its own word.
    words = buildWordTimings({timing(mark, 0.0, 0.1), timing("go", 0.1, 0.2)});
    EXPECT_EQ(words, (std::vector<WordTiming>{{"go", 0.1, 0.2}}));
}

TEST(ASRResult, JsonRoundTripAndHelpers) {
    ASRResult bare{"hi", 0.5f, 60, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    Json j = bare;
    EXPECT_EQ(quillmere::JsonEncoder().encode(j), R"({"text":"hi","confidence":0.5,"duration":60,"processingTime":2})");
    EXPECT_EQ(j.get<ASRResult>(), bare);
    EXPECT_EQ(bare.rtfx(), 30.0f);

    ASRResult full = bare;
    full.tokenTimings = std::vector<TokenTiming>{{mark + "hi", 3, 0.0, 0.08, 0.9f}};
    full.performanceMetrics = ASRPerformanceMetrics{1, 2, 3, 4, 5, 6, 7};
    full.ctcDetectedTerms = std::vector<std::string>{"a"};
    full.ctcAppliedTerms = std::vector<std::string>{};
    Json f = full;
    EXPECT_EQ(f.get<ASRResult>(), full);
    EXPECT_EQ(f["tokenTimings"][0]["confidence"].get<double>(), 0.9);

    auto rescored = full.withRescoring("new", std::nullopt, std::nullopt);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_FALSE(rescored.ctcDetectedTerms || rescored.ctcAppliedTerms);
    EXPECT_EQ(rescored.tokenTimings, full.tokenTimings);
    EXPECT_EQ(rescored.performanceMetrics, full.performanceMetrics);

    Json missing = bare;
    missing.erase("duration");
    EXPECT_THROW(missing.get<ASRResult>(), quillmere::JsonDecodingError);
}

}  // namespace
