#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/Accelerate/DecoderTestSupport.hpp"

#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere::testing {
namespace {

using Candidate = DigitRunVerbalizer::Candidate;
using Reading = AccelerateTdtDecoder::ScoredReading;

constexpr float kInf = std::numeric_limits<float>::infinity();

using Entries = std::vector<ScriptedTopK>;

// A window of `count` frames that decode to nothing, with the given top-k entries per frame.
std::vector<ScriptedFrame> topKWindow(std::size_t count, const std::map<std::size_t, Entries>& entries,
                                      const Entries& everywhere = {}) {
    auto frames = blankFrames(count);
    for (auto& frame : frames) frame.topK = everywhere;
    for (const auto& [index, list] : entries) frames[index].topK = list;
    return frames;
}

DigitRunVerbalizer::Run runAt(std::int64_t first, std::int64_t last, std::size_t tokenIndex = 0) {
    return {{tokenIndex, tokenIndex + 1}, {first, last}, "330", false};
}

std::vector<StreamingToken> runTokens(std::int64_t frame) { return {{101, frame, 1.0f, std::nullopt}}; }

// One word per token list.
Candidate reading(std::string label, const std::vector<std::vector<std::int64_t>>& words) {
    Candidate candidate{std::move(label), {}, {}};
    for (std::size_t i = 0; i < words.size(); ++i) {
        candidate.spelled.push_back(candidate.label + std::to_string(i));
        candidate.wordPieces.push_back({words[i]});
    }
    return candidate;
}

// The log-probabilities a probe gives a frame's entries: normalised over the finite logits.
struct FrameTable {
    std::map<std::int64_t, float> logProbs;
    float floor = 0;
    float blank = 0;
    float of(std::int64_t id) const {
        const auto it = logProbs.find(id);
        return it == logProbs.end() ? floor : it->second;
    }
};

FrameTable table(const Entries& entries) {
    float low = kInf, high = -kInf;
    for (const auto& e : entries) {
        if (!std::isfinite(e.logit)) continue;
        low = std::min(low, e.logit);
        high = std::max(high, e.logit);
    }
    double sum = 0;
    for (const auto& e : entries) {
        if (std::isfinite(e.logit)) sum += std::exp(static_cast<double>(e.logit - high));
    }
    const float lse = high + static_cast<float>(std::log(sum));
    FrameTable t;
    t.floor = (low - lse) - 1;
    for (const auto& e : entries) t.logProbs.emplace(e.id, e.logit - lse);
    t.blank = t.of(kBlank);
    return t;
}

// The best alignment of the tokens over the frames: a blank moves one frame on, a token stays.
float referenceScore(const std::vector<FrameTable>& frames, const std::vector<std::int64_t>& tokens) {
    const std::size_t n = frames.size();
    std::vector<std::vector<float>> d(tokens.size() + 1, std::vector<float>(n + 1, -kInf));
    d[0][0] = 0;
    for (std::size_t k = 0; k <= tokens.size(); ++k) {
        for (std::size_t t = 0; t < n; ++t) {
            d[k][t + 1] = std::max(d[k][t + 1], d[k][t] + frames[t].blank);
            if (k < tokens.size()) d[k + 1][t] = std::max(d[k + 1][t], d[k][t] + frames[t].of(tokens[k]));
        }
    }
    return d[tokens.size()][n];
}

class DigitRunScoring : public DecoderTest {
protected:
    // A decoder that has decoded the window, with its top-k joint loaded.
    std::unique_ptr<AccelerateTdtDecoder> decoded(const std::vector<ScriptedFrame>& frames) {
        auto decoder = decoderFor(frames);
        decoder->transcribe(std::vector<float>(frames.size() * 1280, 0.0f), 0, 0, false, {});
        EXPECT_TRUE(decoder->ensureShadowJoint());
        return decoder;
    }
};

TEST_F(DigitRunScoring, EachReadingScoresItsBestAlignmentOverTheFramesAroundTheRun) {
    // Frames 4..12 lie around a run over frames 8..10.
    std::map<std::size_t, Entries> entries;
    std::vector<FrameTable> tables;
    for (std::size_t f = 0; f < 20; ++f) {
        Entries list{{kBlank, 2.0f},
                     {101, f == 7 || f == 8 ? 1.5f : -1.0f},
                     {102, f == 9 ? 1.0f : -1.5f},
                     {103, f == 10 ? 1.0f : -2.0f},
                     {107, -0.5f}};
        entries[f] = list;
        tables.push_back(table(list));
    }
    auto decoder = decoded(topKWindow(20, entries));
    const std::vector<Candidate> candidates{reading("digits", {{101}, {107}}), reading("clock", {{101}, {102, 103}})};
    std::int64_t calls = 0;
    const auto readings = decoder->scoreCandidates(runAt(8, 10), runTokens(8), runTokens(8), candidates, 20, 0, calls);

    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[0].candidate.label, "digits");  // in candidate order, not score order
    EXPECT_EQ(readings[1].candidate.label, "clock");
    const std::vector<FrameTable> around(tables.begin() + 4, tables.begin() + 13);
    EXPECT_NEAR(readings[1].score, referenceScore(around, {101, 102, 103}), 1e-4);
    EXPECT_NEAR(readings[0].score, referenceScore(around, {101, 107}), 1e-4);
    EXPECT_EQ(readings[1].pieces, (std::vector<std::int64_t>{101, 102, 103}));
    EXPECT_FALSE(readings[0].isBound);
    EXPECT_GT(calls, 0);

    // A run near the window's start aligns from its first frame.
    calls = 0;
    const auto early = decoder->scoreCandidates(runAt(2, 3), runTokens(2), runTokens(2), candidates, 20, 0, calls);
    const std::vector<FrameTable> start(tables.begin(), tables.begin() + 6);
    EXPECT_NEAR(early[1].score, referenceScore(start, {101, 102, 103}), 1e-4);
}

TEST_F(DigitRunScoring, OfAWordsSegmentationsTheOneWithTheBestBoundIsFollowed) {
    auto decoder = decoded(topKWindow(20, {}, {{kBlank, 0.0f}, {105, 0.0f}}));
    Candidate clock{"clock", {"three", "thirty"}, {{{101}}, {{104}, {105}}}};
    const std::vector<Candidate> candidates{clock, reading("digits", {{101}, {101}})};
    std::int64_t calls = 0;
    const auto readings = decoder->scoreCandidates(runAt(8, 10), runTokens(8), runTokens(8), candidates, 20, 0, calls);
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[0].pieces, (std::vector<std::int64_t>{101, 105}));
}

TEST_F(DigitRunScoring, LogProbabilitiesAreNormalisedOverTheFiniteLogitsOnly) {
    // One finite logit: the blank is certain and every other token costs the floor of -1.
    auto certain = decoded(topKWindow(20, {}, {{kBlank, 5.0f}, {106, kInf}, {108, std::nanf("")}}));
    std::int64_t calls = 0;
    auto readings = certain->scoreCandidates(
        runAt(8, 10), runTokens(8), runTokens(8),
        {reading("clock", {{101}}), reading("point", {{106}}), reading("digits", {{101}, {102}})}, 20, 0, calls);
    // An infinite logit takes no part in the normalisation and never scores: the reading that needs
    // it has no alignment at all and is left out.
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_FLOAT_EQ(readings[0].score, -1.0f);
    EXPECT_EQ(readings[1].candidate.label, "digits");
    EXPECT_FLOAT_EQ(readings[1].score, -2.0f);

    // Without the blank among the entries, a blank costs the floor too: N frames of -1.
    auto blankless = decoded(topKWindow(20, {}, {{101, 0.0f}}));
    readings = blankless->scoreCandidates(runAt(8, 10), runTokens(8), runTokens(8),
                                          {reading("clock", {{101}}), reading("digits", {{101}, {101}})}, 20, 0, calls);
    EXPECT_FLOAT_EQ(readings[0].score, -9.0f);
}

TEST_F(DigitRunScoring, ReadingsThatCannotChangeTheVerdictAreOnlyBounded) {
    ScopedTunables margin({{"QUILLMERE_ASR_DIGIT_SHADOW_MARGIN", "3"}});
    auto decoder = decoded(topKWindow(20, {}, {{kBlank, 0.0f}}));  // every token costs -1
    const auto clock = reading("clock", {{101}});
    const auto hundred = reading("hundred", {{102}, {103}, {104}});
    const auto digits = reading("digits", {{105}, {106}});
    std::int64_t without = 0, with = 0;
    decoder->scoreCandidates(runAt(8, 10), runTokens(8), runTokens(8), {hundred, clock}, 20, 0, without);
    const auto readings =
        decoder->scoreCandidates(runAt(8, 10), runTokens(8), runTokens(8), {hundred, digits, clock}, 20, 0, with);
    EXPECT_EQ(with, without);  // digits cost no joint call
    ASSERT_EQ(readings.size(), 3u);
    EXPECT_EQ(readings[0].candidate.label, "hundred");
    EXPECT_FLOAT_EQ(readings[0].score, -3.0f);
    EXPECT_EQ(readings[1].candidate.label, "digits");
    EXPECT_EQ(readings[1].score, -kInf);
    EXPECT_TRUE(readings[1].isBound);
    EXPECT_TRUE(readings[1].pieces.empty());
    EXPECT_FLOAT_EQ(readings[2].score, -1.0f);
}

TEST_F(DigitRunScoring, ReadingsWithoutWordsOrWithMismatchedPiecesAreLeftOut) {
    auto decoder = decoded(topKWindow(20, {}, {{kBlank, 0.0f}}));
    Candidate mismatched{"hundred", {"three", "hundred"}, {{{101}}}};
    std::int64_t calls = 0;
    const auto readings =
        decoder->scoreCandidates(runAt(8, 10), runTokens(8), runTokens(8),
                                 {reading("clock", {{101}}), mismatched, Candidate{"digits", {}, {}}}, 20, 0, calls);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].candidate.label, "clock");
}

TEST_F(DigitRunScoring, TheAlignmentStartsFromTheStateThePrimaryDecodeHadAtTheRun) {
    // Token 201 is likely only after 10 was fed, token 202 only after 50.
    const Entries afterTen{{kBlank, 0.0f}, {201, 4.0f, 10}, {202, 4.0f, 50}};
    auto decoder = decoded(topKWindow(20, {}, afterTen));
    const std::vector<Candidate> candidates{reading("clock", {{201}}), reading("digits", {{202}})};
    const std::vector<StreamingToken> primary{
        {10, 0, 0.9f, std::nullopt}, {50, 1, 0.9f, std::nullopt}, {101, 8, 0.9f, std::nullopt}};
    std::int64_t calls = 0;
    auto readings = decoder->scoreCandidates(runAt(8, 10, 2), primary, primary, candidates, 20, 0, calls);
    EXPECT_LT(readings[0].score, readings[1].score);  // 50 was fed last

    // The run's first token missing from the primary list: the stripped index bounds the prefix.
    const std::vector<StreamingToken> stripped{{10, 0, 0.9f, std::nullopt}, {101, 9, 0.9f, std::nullopt}};
    readings = decoder->scoreCandidates(runAt(9, 10, 1), primary, stripped, candidates, 20, 0, calls);
    EXPECT_GT(readings[0].score, readings[1].score);  // only 10 was replayed
}

TEST_F(DigitRunScoring, TokensSplicedInByTheColdProbesAreNotReplayed) {
    // The pass splices 50 in at frame 2 from a cold re-decode of frames 1..4.
    auto frames = blankFrames(20);
    frames[0] = tokenFrame(10);
    frames[5] = tokenFrame(11);
    for (std::size_t f = 1; f <= 4; ++f) frames[f].blankProbability = 0.3f;
    frames[2].tokens = {ScriptedToken{50, 1, 0.9f, kBlank}};
    for (auto& frame : frames) frame.topK = {{kBlank, 0.0f}, {201, 4.0f, 10}, {202, 4.0f, 50}};
    auto decoder = decoderFor(frames);
    std::vector<float> db(20, -100.0f);
    for (std::size_t f = 1; f <= 4; ++f) db[f] = -20.0f;
    const auto primary = decoder->transcribe(levels(db), 0, 0, false, {});
    ASSERT_EQ(ids(primary), (std::vector<std::int64_t>{10, 50, 11}));
    ASSERT_EQ(ids(decoder->lastColdRecovered()), std::vector<std::int64_t>{50});
    ASSERT_TRUE(decoder->ensureShadowJoint());

    const std::vector<Candidate> candidates{reading("clock", {{201}}), reading("digits", {{202}})};
    std::int64_t calls = 0;
    auto readings = decoder->scoreCandidates(runAt(8, 10, 2), primary, primary, candidates, 20, 0, calls);
    EXPECT_GT(readings[0].score, readings[1].score);  // 10 was the last token fed

    // Only as many as were spliced in are skipped.
    auto twice = primary;
    twice.insert(twice.begin() + 2, primary[1]);
    readings = decoder->scoreCandidates(runAt(8, 10, 3), twice, twice, candidates, 20, 0, calls);
    EXPECT_LT(readings[0].score, readings[1].score);
}

TEST_F(DigitRunScoring, FailuresNameTheirCause) {
    struct Case {
        std::vector<ScriptedFrame> frames;
        DigitRunVerbalizer::Run run;
        bool loadJoint;
        std::string message;
    };
    const std::vector<Case> cases{
        {topKWindow(20, {}, {{kBlank, 0.0f}}), runAt(8, 10), false, "Accelerate TDT joint failed: no top-k joint"},
        {topKWindow(20, {}, {{kBlank, 0.0f}}), runAt(30, 31), true, "Accelerate TDT joint failed: empty span"},
        {topKWindow(20, {}, {{kBlank, std::nanf("")}, {101, -kInf}}), runAt(8, 10), true,
         "Accelerate TDT joint failed: all logits non-finite"},
    };
    for (const auto& c : cases) {
        auto decoder = decoderFor(c.frames);
        decoder->transcribe(std::vector<float>(20 * 1280, 0.0f), 0, 0, false, {});
        if (c.loadJoint) {
            ASSERT_TRUE(decoder->ensureShadowJoint());
        }
        std::int64_t calls = 0;
        try {
            decoder->scoreCandidates(c.run, runTokens(8), runTokens(8),
                                     {reading("clock", {{101}}), reading("digits", {{102}})}, 20, 0, calls);
            FAIL() << c.message;
        } catch (const AccelerateTdtError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST_F(DigitRunScoring, AMissingTopKJointSwitchesTheShadowOffUntilAnotherDecoderHasCompiledIt) {
    CapturedLog log;
    TempDir bare;
    sonwright::testing::writeScriptedDecoderFolder(bare.path(), false);
    AccelerateTdtDecoder without(modelsFor(blankFrames(4)), bare.path());
    EXPECT_FALSE(without.ensureShadowJoint());
    EXPECT_FALSE(without.ensureShadowJoint());
    const auto warnings =
        log.matching("WARNING|asr|🔤 [digitShadow] top-k joint unavailable, shadow OFF: BNNS compilation "
                     "failed for: " +
                     (bare.path() / "JointDecisionv3.mlmodelc").string());
    EXPECT_EQ(warnings.size(), 1u);

    auto first = decoderFor(blankFrames(4));
    EXPECT_TRUE(first->ensureShadowJoint());
    AccelerateTdtDecoder later(modelsFor(blankFrames(4)), bare.path());
    EXPECT_TRUE(later.ensureShadowJoint());  // from the graph the process already holds
}

}  // namespace
}  // namespace quillmere::testing
