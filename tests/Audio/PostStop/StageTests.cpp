#include "Audio/PostStop/StageAsrResult.hpp"
#include "Audio/PostStop/StageVadProbabilities.hpp"
#include "Core/Cancellation.hpp"
#include "PostStopTestSupport.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

std::vector<TokenTiming> streamingTokens() {
    return {{"\u2581hello", 1, 1.0, 1.3, 0.9F}, {"\u2581there", 2, 1.4, 1.7, 0.7F}};
}

class StageAsrResultTests : public ::testing::Test {
protected:
    sonwright::ASRResult run(const std::optional<std::vector<TokenTiming>>& precomputed, bool recovery, bool hasSpeech,
                             const std::stop_token& stop = {}) {
        return StageAsrResult::asrResultOrRunBatch(precomputed, recovery, 12.0, hasSpeech, "/nowhere.wav",
                                                   sonwright::AsrModels{}, sonwright::AudioSource::system, "W",
                                                   services, stop);
    }

    testing::PostStopLog log;
    testing::FakeServices fakes;
    PostStopServices services = fakes.make();
};

TEST_F(StageAsrResultTests, DecisionsFollowTokensRecoveryAndSpeech) {
    struct Case {
        const char* name;
        std::optional<std::vector<TokenTiming>> precomputed;
        bool recovery;
        bool hasSpeech;
        int transcriptions;
        std::string text;
        std::size_t tokens;
    };
    const std::vector<Case> cases{
        {"streaming tokens reused, speech not consulted", streamingTokens(), false, false, 0, "\u2581hello\u2581there",
         2},
        {"no tokens and speech: batch", std::nullopt, false, true, 1, "batch", 1},
        {"an empty list is no list", std::vector<TokenTiming>{}, false, true, 1, "batch", 1},
        {"silent without tokens: empty", std::nullopt, false, false, 0, "", 0},
        {"recovery on a silent channel ignores the tokens", streamingTokens(), true, false, 0, "", 0},
        {"recovery without tokens returns the batch unmerged", std::nullopt, true, true, 1, "batch", 1},
    };
    for (const auto& c : cases) {
        const int before = fakes.transcriptions;
        const auto result = run(c.precomputed, c.recovery, c.hasSpeech);
        EXPECT_EQ(fakes.transcriptions - before, c.transcriptions) << c.name;
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.tokenTimings.value_or(std::vector<TokenTiming>{}).size(), c.tokens) << c.name;
    }
    EXPECT_EQ(log.count("[W] runASR(system): SKIPPED \u2014 using 2 precomputed streaming tokens"), 1U);
    EXPECT_EQ(log.count("\U0001FA79"), 0U);
    EXPECT_EQ(log.count("tokens (workers=1 seamGapRepair=true melContext=v3-default(no-mel))"), 3U);
}

TEST_F(StageAsrResultTests, AnEmptyResultHasADefinedConfidence) {
    const auto empty = run(std::nullopt, false, false);
    EXPECT_EQ(empty.confidence, 0.0F);
    EXPECT_EQ(empty.duration, 0.0);
    EXPECT_FALSE(empty.tokenTimings.has_value());
    EXPECT_FALSE(std::isnan(empty.confidence));
}

TEST_F(StageAsrResultTests, AFailedFirstAttemptIsRetriedOnceAfterAWarning) {
    int attempts = 0;
    services.transcribeFile = [&](const sonwright::AsrModels&, const sonwright::ASRConfig& config, std::int64_t layers,
                                  const std::filesystem::path&, const std::stop_token&) {
        EXPECT_EQ(config.parallelChunkConcurrency(), 1);
        EXPECT_EQ(layers, 2);
        if (++attempts == 1) throw std::runtime_error("decoder hiccup");
        sonwright::ASRResult r;
        r.text = "second";
        return r;
    };
    EXPECT_EQ(run(std::nullopt, false, true).text, "second");
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(log.count("[W batch ASR] failed ("), 1U);
    EXPECT_EQ(log.count("decoder hiccup) \u2014 retrying once"), 1U);
    EXPECT_EQ(log.count("runASR(system): "), 1U);
}

TEST_F(StageAsrResultTests, ACancelledAttemptIsNotRetriedAndTheSecondErrorGoesOut) {
    int attempts = 0;
    services.transcribeFile = [&](const sonwright::AsrModels&, const sonwright::ASRConfig&, std::int64_t,
                                  const std::filesystem::path&, const std::stop_token&) -> sonwright::ASRResult {
        ++attempts;
        throw CancellationError();
    };
    EXPECT_THROW(run(std::nullopt, false, true), CancellationError);
    EXPECT_EQ(attempts, 1);
    services.transcribeFile = [&](const sonwright::AsrModels&, const sonwright::ASRConfig&, std::int64_t,
                                  const std::filesystem::path&, const std::stop_token&) -> sonwright::ASRResult {
        throw std::runtime_error("attempt " + std::to_string(++attempts));
    };
    try {
        run(std::nullopt, false, true);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "attempt 3");
    }
}

TEST_F(StageAsrResultTests, AnEmptyReDecodeKeepsTheStreamingTokens) {
    services.transcribeFile = [](const sonwright::AsrModels&, const sonwright::ASRConfig&, std::int64_t,
                                 const std::filesystem::path&, const std::stop_token&) {
        sonwright::ASRResult r;
        r.processingTime = 4.5;
        return r;
    };
    const auto result = run(streamingTokens(), true, true);
    EXPECT_EQ(result.tokenTimings, streamingTokens());
    EXPECT_DOUBLE_EQ(result.processingTime, 4.5);
    EXPECT_EQ(log.count("\U0001FA79 [W] recovery(system): re-decode empty, keeping 2 streaming tokens"), 1U);
}

class StageVadProbabilitiesTests : public ::testing::Test {
protected:
    std::vector<float> resolve(const std::optional<std::vector<float>>& live, bool hasSpeech) {
        return StageVadProbabilities::resolveVad(
            live,
            [&] {
                ++requested;
                return std::vector<float>(8192, 0.2F);
            },
            hasSpeech, "Mic", "W", services);
    }

    testing::PostStopLog log;
    testing::FakeServices fakes;
    PostStopServices services = fakes.make();
    int requested = 0;
};

TEST_F(StageVadProbabilitiesTests, LiveProbabilitiesWinAndTheModelRunsOnlyWhenNeeded) {
    EXPECT_EQ(resolve(std::vector<float>{0.1F, 0.8F}, false), (std::vector<float>{0.1F, 0.8F}));
    EXPECT_EQ(requested, 0);
    EXPECT_EQ(log.count("[W] Mic VAD: reusing 2 streaming chunks (skipped redundant batch pass)"), 1U);

    EXPECT_EQ(resolve(std::vector<float>{}, true).size(), 2U);
    EXPECT_EQ(fakes.vad->calls, 1);

    EXPECT_TRUE(resolve(std::nullopt, false).empty());
    EXPECT_EQ(requested, 2);  // asked for the samples, but the model was not touched
    EXPECT_EQ(fakes.vad->calls, 1);
}

TEST_F(StageVadProbabilitiesTests, AModelFailureIsAnEmptyListAndOneWarning) {
    fakes.vad->fail = true;
    EXPECT_TRUE(resolve(std::nullopt, true).empty());
    const auto warnings = log.matching("[W] Mic VAD failed; filter will be no-op. error=vad broke");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].level, LogLevel::warning);
    services.getVadManager = []() -> std::shared_ptr<VadManager> { throw std::runtime_error("no model"); };
    EXPECT_TRUE(resolve(std::nullopt, true).empty());
    EXPECT_EQ(log.count("VAD failed; filter will be no-op. error=no model"), 1U);
}

}  // namespace
}  // namespace quillmere
