#include "Audio/TokenFilters/Tokens.hpp"
#include "Audio/TokenFilters/VadTokenFilter.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quillmere {
namespace {

using testing::inChunk;
using testing::tok;
constexpr double kChunk = testing::kChunkSeconds;

std::vector<float> silentProbs(std::size_t count = 100) { return std::vector<float>(count, 0.0f); }

class VadTokenFilterTest : public ::testing::Test {
protected:
    VadTokenFilterResult detailed(const std::vector<TokenTiming>& tokens, const std::vector<float>& probs,
                                  const std::vector<float>* reference = nullptr, std::int64_t hangover = 3) {
        return VadTokenFilter::filterTokensByVadDetailed(tokens, probs, "microphone", 0.15f, hangover, nullptr,
                                                         reference, true, 2, 0.5f, 2.0, true, tunables);
    }
    std::vector<bool> mask(const std::vector<TokenTiming>& tokens, const std::vector<float>& probs,
                           std::int64_t hangover = 3) {
        return detailed(tokens, probs, nullptr, hangover).keepMask;
    }

    PostStopFilterTunables tunables;
};

TEST_F(VadTokenFilterTest, WithoutProbabilitiesEverythingStays) {
    const std::vector<TokenTiming> tokens{tok("▁a", 0, 0.2), tok("b", 0.2, 0.3)};
    const auto result = detailed(tokens, {});
    EXPECT_EQ(result, (VadTokenFilterResult{tokens, {}, {true, true}}));
}

TEST_F(VadTokenFilterTest, TokensAreJudgedOnThePeakWithinTheHangoverOfTheirChunk) {
    struct Case {
        const char* what;
        std::int64_t speechChunk;
        float probability;
        std::int64_t tokenChunk;
        bool kept;
    };
    const Case cases[] = {
        {"three chunks before", 7, 0.9f, 10, true},
        {"four chunks before", 6, 0.9f, 10, false},
        {"three chunks after", 13, 0.9f, 10, true},
        {"four chunks after", 14, 0.9f, 10, false},
        {"exactly the threshold", 10, 0.15f, 10, true},
        {"just below it", 10, 0.1499f, 10, false},
        {"past the last chunk: the last one", 99, 0.9f, 500, true},
    };
    for (const auto& c : cases) {
        auto probs = silentProbs();
        probs[static_cast<std::size_t>(c.speechChunk)] = c.probability;
        EXPECT_EQ(mask({inChunk("▁w", c.tokenChunk)}, probs), std::vector<bool>{c.kept}) << c.what;
    }
}

TEST_F(VadTokenFilterTest, ContinuationPiecesFollowAPassingWordHead) {
    auto probs = silentProbs();
    probs[10] = 0.9f;
    const auto head = inChunk("▁hel", 10);  // passes
    const auto piece = [&](double start) { return tok("lo", start, start + 0.1); };
    struct Case {
        const char* what;
        std::vector<TokenTiming> tokens;
        std::vector<bool> kept;
    };
    const Case cases[] = {
        {"a piece right after the head", {head, piece(20 * kChunk)}, {true, true}},
        {"a piece starting within 4 s of the head", {head, piece(head.endTime + 3.99)}, {true, true}},
        {"a piece starting later than 4 s", {head, piece(head.endTime + 4.01)}, {true, false}},
        {"a chain of pieces",
         {head, piece(20 * kChunk), piece(20 * kChunk + 0.2), tok(".", 5.4, 5.5)},
         {true, true, true, true}},
        {"a failed word start after a passing word", {head, inChunk("▁next", 20)}, {true, false}},
        {"a piece after a failed head", {inChunk("▁no", 40), piece(40 * kChunk + 0.2)}, {false, false}},
        {"a space marks a word start too", {head, tok(" word", 20 * kChunk, 20 * kChunk + 0.1)}, {true, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(mask(c.tokens, probs), c.kept) << c.what;

    tunables.wordIntegrityMaxGapSeconds = -1;  // the rescue can never apply
    EXPECT_EQ(mask({head, piece(20 * kChunk)}, probs), (std::vector<bool>{true, false}));
}

TEST_F(VadTokenFilterTest, ConfidentTokensAtTheStartSurviveOnlyWithinTheColdStartWindow) {
    const auto at = [](double middle, float confidence) { return tok("▁w", middle - 0.05, middle + 0.05, confidence); };
    const std::vector<TokenTiming> tokens{at(1.9, 0.9f), at(1.9, 0.84f), at(2.0, 0.9f)};
    EXPECT_EQ(mask(tokens, silentProbs()), (std::vector<bool>{false, false, false}));  // off by default
    tunables.vadColdStartRescueSeconds = 2;
    EXPECT_EQ(mask(tokens, silentProbs()), (std::vector<bool>{true, false, false}));
}

class MutterRescueTest : public VadTokenFilterTest {
protected:
    // Three word starts from 5.0 s to 5.8 s (chunks 19...22), confidences 0.7, 0.6 and 0.5.
    std::vector<TokenTiming> run{tok("▁a", 5.0, 5.2, 0.7f), tok("▁b", 5.3, 5.5, 0.6f), tok("▁c", 5.6, 5.8, 0.5f)};
    std::vector<float> quiet = std::vector<float>(100, -60.0f);

    std::vector<float> quietWithChunk(std::size_t k, float level) {
        auto reference = quiet;
        reference[k] = level;
        return reference;
    }
};

TEST_F(MutterRescueTest, AConfidentRunIsRestoredWhileTheReferenceStaysQuiet) {
    testing::CapturedLog log;
    const auto result = detailed(run, silentProbs(), &quiet);
    EXPECT_EQ(result.kept, run);
    EXPECT_EQ(result.mutterRescueIntervals, (std::vector<TimeInterval>{{5.0, 5.8}}));
    EXPECT_TRUE(log.anyContains("🤫 [filterTokensByVad:microphone] mutter rescue: kept [5.0–5.8s] 3 token(s)/3 "
                                "word(s), mean conf 0.60 — \"▁a▁b▁c\""));
    EXPECT_TRUE(log.anyContains("🤫 [filterTokensByVad:microphone] mutter rescue total: kept 3 token(s) across 1 "
                                "reference-quiet run(s) (≥2 words, conf ≥ 0.50, ref quiet ±2.0s)"));
    EXPECT_TRUE(log.anyContains("[filterTokensByVad:microphone] result: dropped 0 of 3 tokens (max-neighbor VAD prob < "
                                "0.15 on token chunk + ±3), kept 3"));
}

TEST_F(MutterRescueTest, TheReferenceWindowIsTheRunWidenedByWholeChunks) {
    // With a 2 s margin the window widens by 8 chunks: 11...30.
    const struct {
        std::size_t chunk;
        float level;
        bool restored;
    } cases[] = {
        {20, -39.9f, false}, {20, -40.0f, true},  {11, -10.0f, false},
        {10, -10.0f, true},  {30, -10.0f, false}, {31, -10.0f, true},
    };
    for (const auto& c : cases) {
        const auto reference = quietWithChunk(c.chunk, c.level);
        EXPECT_EQ(detailed(run, silentProbs(), &reference).kept.size(), c.restored ? 3u : 0u)
            << "chunk " << c.chunk << " at " << c.level;
    }
}

TEST_F(MutterRescueTest, RunsNeedTheirOwnWordsAndConfidence) {
    const auto keptWith = [&](const std::vector<TokenTiming>& tokens, float minConfidence,
                              const std::vector<float>* reference, bool enabled = true) {
        return VadTokenFilter::filterTokensByVadDetailed(tokens, silentProbs(), "microphone", 0.15f, 3, nullptr,
                                                         reference, enabled, 2, minConfidence, 2.0, false, tunables)
            .keepMask;
    };
    const std::vector<float> empty;
    EXPECT_EQ(keptWith(run, 0.6f, &quiet), (std::vector<bool>{true, true, true}));  // the mean equals the minimum
    EXPECT_EQ(keptWith(run, 0.61f, &quiet), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(keptWith(run, 0.5f, nullptr), (std::vector<bool>{false, false, false}));  // no reference, no rescue
    EXPECT_EQ(keptWith(run, 0.5f, &empty), (std::vector<bool>{true, true, true}));      // empty: no quiet test
    EXPECT_EQ(keptWith(run, 0.5f, &quiet, false), (std::vector<bool>{false, false, false}));
    // One word of two pieces never has two word starts.
    EXPECT_EQ(keptWith({tok("▁hel", 5.0, 5.2), tok("lo", 5.2, 5.4)}, 0.5f, &quiet), (std::vector<bool>{false, false}));
    // 1.6 s apart: two runs, each of one word.
    EXPECT_EQ(keptWith({tok("▁one", 5.0, 5.2), tok("▁two", 6.8, 7.0)}, 0.5f, &quiet),
              (std::vector<bool>{false, false}));
    // 1.5 s apart still makes one run.
    EXPECT_EQ(keptWith({tok("▁one", 5.0, 5.2), tok("▁two", 6.7, 6.9)}, 0.5f, &quiet), (std::vector<bool>{true, true}));
    // A passing token splits the failed ones into runs.
    auto probs = silentProbs();
    probs[40] = 0.9f;
    const auto split = VadTokenFilter::filterTokensByVadDetailed(
        {tok("▁a", 5.0, 5.2), inChunk("▁loud", 40), tok("▁b", 10.5, 10.6)}, probs, "microphone", 0.15f, 0, nullptr,
        &quiet, true, 2, 0.5f, 2.0, false, tunables);
    EXPECT_EQ(split.keepMask, (std::vector<bool>{false, true, false}));
}

TEST_F(MutterRescueTest, NearbyRescuedRunsMergeInTheIntervals) {
    // Two runs split by a passing token, their spans 0.45 s apart.
    auto probs = silentProbs();
    probs[40] = 0.9f;
    const std::vector<TokenTiming> tokens{tok("▁a", 9.6, 9.8), tok("▁b", 9.9, 10.1), inChunk("▁x", 40),
                                          tok("▁c", 10.55, 10.65), tok("▁d", 10.7, 10.8)};
    const auto result = VadTokenFilter::filterTokensByVadDetailed(tokens, probs, "microphone", 0.15f, 0, nullptr,
                                                                  &quiet, true, 2, 0.5f, 2.0, false, tunables);
    EXPECT_EQ(result.kept.size(), 5u);
    EXPECT_EQ(result.mutterRescueIntervals, (std::vector<TimeInterval>{{9.6, 10.8}}));
}

TEST_F(VadTokenFilterTest, DebugListingShowsHistogramsAndSamples) {
    tunables.postMeetingTokenFilterDebugEnabled = true;
    tunables.vadColdStartRescueSeconds = 1;
    auto probs = silentProbs();
    probs[20] = 0.55f;
    const std::vector<float> levels(100, -30.0f);
    testing::CapturedLog log;
    VadTokenFilter::filterTokensByVadDetailed({inChunk("▁early", 1), inChunk("▁heard", 20), inChunk("▁lost", 60, 0.3f)},
                                              probs, "microphone", 0.15f, 0, &levels, nullptr, false, 2, 0.5f, 2.0,
                                              true, tunables);
    EXPECT_TRUE(log.anyContains("[filterTokensByVad:microphone] max-neighbor VAD prob histogram: [0.0–0.1]=2 "
                                "[0.1–0.2]=0 [0.2–0.3]=0 [0.3–0.4]=0 [0.4–0.5]=0 [0.5–0.6]=1"));
    EXPECT_TRUE(log.anyContains("[filterTokensByVad:microphone] DROPPED t=15.49s vad=0.000 conf=0.300 rms=-30.0dB "
                                "token=▁lost"));
    EXPECT_TRUE(log.anyContains("[filterTokensByVad:microphone] KEPT(🤫) t=0.38s vad=0.000 conf=0.900 rms=-30.0dB "
                                "token=▁early"));
    EXPECT_TRUE(log.anyContains("[filterTokensByVad:microphone] KEPT     t=5.25s vad=0.550"));
    EXPECT_TRUE(log.anyContains("[filterTokensByVad:microphone] cold-start rescue: kept 1 high-confidence token(s) in "
                                "the first 1.0s that failed VAD (conf ≥ 0.85)"));
}

TEST(VadChunkFilterTest, ChunksAreJudgedOverTheirWholeSpanWithTheHangover) {
    const auto chunk = [](double start, double end) {
        sonwright::ChunkEmbedding c;
        c.startTimeSeconds = start;
        c.endTimeSeconds = end;
        return c;
    };
    // A chunk over chunks 4...6.
    const auto spanning = chunk(4 * kChunk + 0.01, 6 * kChunk + 0.01);
    const struct {
        std::size_t speech;
        std::int64_t hangover;
        bool kept;
    } cases[] = {{4, 0, true}, {6, 0, true}, {3, 0, false}, {7, 0, false}, {2, 2, true}, {8, 2, true}, {9, 2, false}};
    for (const auto& c : cases) {
        std::vector<float> probs(20, 0.0f);
        probs[c.speech] = 0.5f;
        EXPECT_EQ(VadTokenFilter::filterChunksByVad({spanning}, probs, "system", 0.5f, c.hangover).size(),
                  c.kept ? 1u : 0u)
            << c.speech << " ±" << c.hangover;
    }
    // A negative end is judged from the start chunk down to chunk 0, plus the hangover.
    std::vector<float> probs(20, 0.0f);
    probs[1] = 0.5f;
    EXPECT_EQ(VadTokenFilter::filterChunksByVad({chunk(0.1, -1.0)}, probs, "system", 0.5f, 1).size(), 1u);
    EXPECT_EQ(VadTokenFilter::filterChunksByVad({chunk(0.1, -1.0)}, probs, "system", 0.5f, 0).size(), 0u);
    // Nothing to judge by: the chunks stay.
    EXPECT_EQ(VadTokenFilter::filterChunksByVad({chunk(0.1, 0.2)}, {}, "system", 0.5f, 0).size(), 1u);
}

}  // namespace
}  // namespace quillmere
