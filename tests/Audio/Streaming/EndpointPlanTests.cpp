// The endpoint commit plan: when a pause at the end of the buffered audio may be committed early.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

using W = StreamingAsrWorker;

// One plan over a buffer of `b` samples from sample 0: one probability and one level per chunk,
// the first four chunks speech at -20 dB, everything else quiet at -60 dB.
struct Input {
    std::int64_t b = 195840;  // a 40-chunk span and a 2 s tail
    std::vector<float> p;
    std::vector<float> r;
    bool reduced = false;
    bool enabled = true;
    W::TailQuietRule rule = W::TailQuietRule::absolute(-36.0);
    double minSpeech = 0.6;

    explicit Input(std::int64_t buffer = 195840) : b(buffer) {
        const auto chunks = static_cast<std::size_t>((b + 4095) / 4096);
        p.assign(chunks, 0.0F);
        r.assign(chunks, -60.0F);
        for (std::size_t i = 0; i < 4; ++i) {
            p[i] = 0.9F;
            r[i] = -20.0F;
        }
    }
    // The chunks of the 2 s tail.
    std::size_t tailStart() const { return static_cast<std::size_t>((b - 32000) / 4096); }
    void tailLevel(float db) {
        for (std::size_t i = tailStart(); i < r.size(); ++i) r[i] = db;
    }
    // The history's quiet chunks (after the four speech chunks, before the tail).
    void historyLevel(float db, std::size_t count = 1000) {
        for (std::size_t i = 4; i < tailStart() && count > 0; ++i, --count) r[i] = db;
    }
    void noAcousticHistory() { historyLevel(-100.0F); }
};

struct Outcome {
    std::optional<W::EndpointCommitPlan> plan;
    std::string reason;
};

Outcome run(const Input& in) {
    Outcome out;
    int refusals = 0;
    out.plan = W::endpointCommitPlan(in.b, 0, in.p, in.r, in.reduced, in.enabled, 239360, 4096, in.rule, in.minSpeech,
                                     [&](const std::function<std::string()>& reason) {
                                         ++refusals;
                                         out.reason = reason();
                                     });
    EXPECT_EQ(refusals, out.plan ? 0 : 1);
    return out;
}

TEST(EndpointPlan, preconditionsComeFirstAndTheStrideIsTheBufferLessTheTailInWholeFrames) {
    struct Case {
        const char* name;
        Input in;
        std::string reason;
        std::int64_t stride;
    };
    auto with = [](std::int64_t b, auto change) {
        Input in(b);
        change(in);
        return in;
    };
    const std::vector<Case> cases{
        {"disabled wins", with(195840, [](Input& i) { i.enabled = false, i.reduced = true; }), "disabled", 0},
        {"reduced stride", with(195840, [](Input& i) { i.reduced = true; }), "reducedStrideRetry", 0},
        {"a window is due", Input(239360), "windowDue", 0},
        {"shortest stride", Input(48640), "", 16640},
        {"one sample short", Input(48639), "strideShort", 0},
        {"a short buffer", Input(20000), "strideShort", 0},
        {"100,000 samples", Input(100000), "", 67840},
        {"the default", Input(), "", 163840},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run(c.in);
        EXPECT_EQ(out.reason, c.reason);
        if (c.reason.empty()) {
            ASSERT_TRUE(out.plan);
            EXPECT_EQ(out.plan->strideSamples, c.stride);
            EXPECT_EQ(out.plan->chunkCount, c.in.b);
        }
    }
}

TEST(EndpointPlan, theTailMustBeCoveredAndSilentAndTheSpanMustHoldSpeech) {
    struct Case {
        const char* name;
        std::function<void(Input&)> change;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a tail chunk at the threshold is speech", [](Input& i) { i.p[i.tailStart() + 2] = 0.5F; },
         "tailNotSilent(speechChunks=1/8 maxProb=0.50)"},
        {"results lag two chunks behind", [](Input& i) { i.p.resize(i.p.size() - 2); },
         "tailNotSilent(speechChunks=0/6 maxProb=0.00)"},
        {"no results", [](Input& i) { i.p.clear(); }, "tailNotSilent(speechChunks=- maxProb=0.00)"},
        {"three speech chunks of forty", [](Input& i) { i.p[3] = 0.0F; },
         "speechFloor(speechChunks=3/40 need>=2 and>=10%)"},
        {"one speech chunk", [](Input& i) { i.p[1] = i.p[2] = i.p[3] = 0.0F; },
         "speechFloor(speechChunks=1/40 need>=2 and>=10%)"},
        {"the system channel needs a second of speech",
         [](Input& i) {
             i.rule = W::TailQuietRule::noiseFloorRelative();
             i.minSpeech = 1.0;
             i.p[3] = 0.0F;
             i.p[2] = 0.0F;
         },
         "speechFloor(speechChunks=2/40 need>=3 and>=10%)"},
        {"no levels", [](Input& i) { i.r.clear(); }, "noTailRms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        c.change(in);
        EXPECT_EQ(run(in).reason, c.reason);
    }
}

TEST(EndpointPlan, theTailIsQuietByTheChannelsRule) {
    struct Case {
        const char* name;
        std::function<void(Input&)> change;
        std::string reason;  // empty: granted
    };
    auto system = [](Input& i) {
        i.rule = W::TailQuietRule::noiseFloorRelative();
        i.minSpeech = 1.0;
    };
    const std::vector<Case> cases{
        {"microphone at -36 dB", [](Input& i) { i.tailLevel(-36.0F); }, ""},
        {"microphone just above, no floor",
         [](Input& i) {
             i.tailLevel(-35.5F);
             i.noAcousticHistory();
         },
         "tailAboveAbsoluteQuiet(tail=-35.5dB max=-36dB recentFloor=nonedB ceiling=+9dB)"},
        {"microphone above, within the recent floor",
         [](Input& i) {
             i.tailLevel(-35.5F);
             i.historyLevel(-44.0F);
         },
         ""},
        {"microphone above the recent floor",
         [](Input& i) {
             i.tailLevel(-35.5F);
             i.historyLevel(-45.0F);
         },
         "tailAboveAbsoluteQuiet(tail=-35.5dB max=-36dB recentFloor=-45.0dB ceiling=+9dB)"},
        {"system digital silence needs no floor",
         [&](Input& i) {
             system(i);
             i.tailLevel(-100.0F);
             i.noAcousticHistory();
         },
         ""},
        {"system at -90 dB is not digital silence",
         [&](Input& i) {
             system(i);
             i.tailLevel(-90.0F);
             i.noAcousticHistory();
         },
         "noNoiseFloor(fewer than 4 acoustic silent chunks above -90dB yet)"},
        {"system with three quiet chunks",
         [&](Input& i) {
             system(i);
             i.noAcousticHistory();
             i.historyLevel(-60.0F, 3);
         },
         "noNoiseFloor(fewer than 4 acoustic silent chunks above -90dB yet)"},
        {"system with four quiet chunks: the lowest is the floor",
         [&](Input& i) {
             system(i);
             i.noAcousticHistory();
             i.historyLevel(-50.0F, 4);
             i.r[4] = -60.0F;
             i.tailLevel(-51.5F);  // within -60 + 9
         },
         ""},
        {"system above the noise ceiling",
         [&](Input& i) {
             system(i);
             i.tailLevel(-50.5F);  // the floor is -60
         },
         "tailAboveNoiseCeiling(tail=-50.5dB floor=-60.0dB ceiling=+9dB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        c.change(in);
        const auto out = run(in);
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_EQ(out.plan.has_value(), c.reason.empty());
    }
}

TEST(EndpointPlan, aLoudQuietTailIsRefusedWhenItComesNearTheSpeechLevel) {
    // A quiet-tail limit above the override floor lets test 4 speak.
    testing::ScopedTunables env({{"QUILLMERE_ASR_ENDPOINT_MIC_TAIL_QUIET_DB", "-20"}});
    auto input = [](float speechDb) {
        Input in;
        for (std::size_t i = 0; i < 25; ++i) {
            in.p[i] = 0.9F;
            in.r[i] = speechDb;
        }
        in.tailLevel(-25.0F);
        in.rule = W::TailQuietRule::absolute(-20.0);
        return in;
    };
    EXPECT_TRUE(run(input(-15.0F)).plan);
    EXPECT_EQ(run(input(-20.0F)).reason, "c4SpeechSuspicious");
}

}  // namespace
}  // namespace quillmere
