#include "Audio/EchoEnvironment.hpp"
#include "Audio/LocalVQE/EchoTestSupport.hpp"
#include "Audio/LocalVQE/LocalVQEContext.hpp"
#include "Audio/LocalVQEProcessor.hpp"
#include "Audio/RefSpliceDurableLog.hpp"
#include "Audio/ScriptedBridge.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>

namespace quillmere {
namespace {

using testing::CapturedLog;
using testing::ScopedEnv;
using testing::ScriptedBridge;
using testing::TempDir;

// Only the pairing: no bleed stage, no splice realignment.
EnvironmentSnapshot plain(std::unordered_map<std::string, std::string> extra = {}) {
    extra.emplace("QUILLMERE_BLEED_SUPPRESS", "0");
    extra.emplace("QUILLMERE_LOCALVQE_REALIGN", "0");
    return EnvironmentSnapshot(std::move(extra));
}

std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

class LocalVQEProcessorTest : public ::testing::Test {
protected:
    std::unique_ptr<LocalVQEProcessor> make(const EnvironmentSnapshot& environment,
                                            std::optional<RefBypassConfig> bypass = std::nullopt) {
        return LocalVQEProcessor::create(
            std::make_unique<ScriptedBridge>(bridge), "Test", 1, bypass,
            [this](std::span<const float> cleaned) {
                out.insert(out.end(), cleaned.begin(), cleaned.end());
                calls += 1;
            },
            environment);
    }

    std::shared_ptr<ScriptedBridge::Shared> bridge = std::make_shared<ScriptedBridge::Shared>();
    std::vector<float> out;
    int calls = 0;
};

TEST_F(LocalVQEProcessorTest, EachMicrophoneSampleMeetsTheReferenceFedPreDelayLater) {
    auto p = make(plain());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->micDelaySamples(), 480);
    // Microphone samples are 1, 2, 3, ...; reference samples -1, -2, -3, ...
    std::int64_t fed = 0;
    for (int round = 0; round < 20; ++round) {
        p->feedMic(ramp(256, static_cast<float>(fed + 1), 1.0f));
        if (round == 0) {
            EXPECT_TRUE(out.empty());  // no reference yet
        }
        p->feedSystem(ramp(256, -static_cast<float>(fed + 1), -1.0f));
        fed += 256;
        EXPECT_EQ(p->micQueued() + static_cast<std::int64_t>(out.size()), fed + 480);
        EXPECT_LT(p->micQueued(), 480 + 256);
    }
    ASSERT_EQ(bridge->mics.size(), out.size());
    for (std::size_t i = 0; i < bridge->mics.size(); ++i) {
        const float mic = bridge->mics[i], ref = bridge->refs[i];
        if (i < 480) {
            ASSERT_EQ(mic, 0.0f);
        } else {
            ASSERT_EQ(-ref, mic + 480.0f) << i;  // microphone sample k with reference sample k + 480
        }
    }
    EXPECT_EQ(p->diagnostics().cumUnderruns, 0);
    EXPECT_EQ(p->winUnderruns(), 0);
}

TEST_F(LocalVQEProcessorTest, MicrophoneWithoutReferenceWaitsASecondThenRunsAgainstSilence) {
    auto p = make(plain());
    // 15000 samples: the drift drop takes 875 of them (the microphone is 15000 ahead), leaving
    // 14605 with the pre-delay, under the second the queue may hold before it gives up waiting.
    p->feedMic(std::vector<float>(15000, 0.1f));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(p->micQueued(), 14605);
    p->reset();
    // 17000: 1125 dropped, 16355 queued: hops run against silence until the queue is under a second.
    p->feedMic(std::vector<float>(17000, 0.1f));
    EXPECT_EQ(out.size(), 512u);
    EXPECT_EQ(p->micQueued(), 16355 - 512);
    EXPECT_EQ(p->winUnderruns(), 2);
    for (const float r : bridge->refs) ASSERT_EQ(r, 0.0f);
}

TEST_F(LocalVQEProcessorTest, ReferenceWithoutMicrophoneIsTrimmedToItsBacklog) {
    auto p = make(plain());
    p->feedSystem(std::vector<float>(256, 0.2f));
    // The first reference hop meets the first hop of pre-delay zeros.
    EXPECT_EQ(out.size(), 256u);
    EXPECT_EQ(p->refQueued(), 0);
    for (int i = 0; i < 50; ++i) p->feedSystem(std::vector<float>(256, 0.2f));
    EXPECT_EQ(p->refQueued(), LocalVQEProcessor::targetBacklog);
    const auto d = p->diagnostics();
    EXPECT_EQ(d.gapSkewOffsetSamples, 50 * 256 - LocalVQEProcessor::targetBacklog);
    EXPECT_EQ(p->trimSamplesSinceLog(), 50 * 256 - LocalVQEProcessor::targetBacklog);
    EXPECT_GT(p->trimsSinceLog(), 0);
}

TEST_F(LocalVQEProcessorTest, MicrophoneFarAheadLosesSamplesGradually) {
    auto p = make(plain());
    p->feedMic(std::vector<float>(10000, 0.1f));
    EXPECT_EQ(p->diagnostics().driftDropTotal, 250);  // min(2000, 250, queued)
    p->feedMic({});
    EXPECT_EQ(p->diagnostics().driftDropTotal, 250 + 218);  // an eighth of the remaining 1750
    EXPECT_TRUE(p->diagnostics().anyDriftDropFired);
}

TEST_F(LocalVQEProcessorTest, FlushEmitsWholeHopsOnceAndResetStartsOver) {
    auto p = make(plain({{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0"}}));
    p->feedMic(std::vector<float>(300, 0.3f));
    p->flush();
    EXPECT_EQ(out.size(), 256u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(p->micQueued(), 0);  // the 44 left over are dropped
    p->feedMic(std::vector<float>(300, 0.3f));
    p->flush();
    EXPECT_EQ(calls, 1);
    p->reset();
    p->feedMic(std::vector<float>(200, 0.3f));
    p->flush();
    EXPECT_EQ(calls, 1);  // less than a hop: nothing
    p->reset();
    p->feedMic(std::vector<float>(256, 0.3f));
    p->feedSystem(std::vector<float>(100, 0.3f));
    p->flush();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(bridge->resets, 2);
}

TEST_F(LocalVQEProcessorTest, ConstructionSettingsFallBackOnValuesThatDoNotParseOrMakeNoSense) {
    struct Case {
        const char* name;
        const char* value;
        std::int64_t micDelay;
    };
    for (const auto& c :
         {Case{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0", 0}, Case{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "-5", 0},
          Case{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "100", 1600}, Case{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "inf", 480},
          Case{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "nan", 480}, Case{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "1e30", 480},
          Case{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", " 20", 480}}) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        auto p = make(plain({{c.name, c.value}}));
        EXPECT_EQ(p->micDelaySamples(), c.micDelay);
        EXPECT_EQ(p->micQueued(), c.micDelay);
    }
    for (const auto& [stride, window, expectedStride, expectedWindow] :
         {std::tuple{"0", "0", 32, 4096}, std::tuple{"-3", "-1", 32, 4096}, std::tuple{"16", "2048", 16, 2048}}) {
        auto p =
            make(plain({{"QUILLMERE_LOCALVQE_XCORR_STRIDE", stride}, {"QUILLMERE_LOCALVQE_XCORR_WINDOW", window}}));
        EXPECT_EQ(p->xcorrStride(), expectedStride);
        EXPECT_EQ(p->xcorrWindow(), expectedWindow);
    }
    EXPECT_EQ(make(plain())->captureCap(), 24352);

    bridge->gateCalls.clear();
    make(plain({{"QUILLMERE_LOCALVQE_GATE", "yes"}}));
    make(plain({{"QUILLMERE_LOCALVQE_GATE", "1"}, {"QUILLMERE_LOCALVQE_GATE_DBFS", "-60"}}));
    ASSERT_EQ(bridge->gateCalls.size(), 2u);
    EXPECT_EQ(bridge->gateCalls[0], std::make_pair(false, -55.0f));
    EXPECT_EQ(bridge->gateCalls[1], std::make_pair(true, -60.0f));

    for (const auto& [value, threads] :
         {std::pair{"0", 1}, std::pair{"33", 1}, std::pair{"-2", 1}, std::pair{"many", 1}, std::pair{"8", 8}}) {
        EXPECT_EQ(LocalVQEProcessor::threadsFromEnv(testing::env({{"QUILLMERE_LOCALVQE_THREADS", value}})), threads)
            << value;
    }
    EXPECT_EQ(LocalVQEProcessor::threadsFromEnv({}), 1);

    for (const auto& [value, arm] :
         {std::pair{"", MicDeviceSwitchArm::resyncSkew}, std::pair{"resyncskew", MicDeviceSwitchArm::resyncSkew},
          std::pair{"RESET", MicDeviceSwitchArm::resyncSkew}, std::pair{"none", MicDeviceSwitchArm::none},
          std::pair{"resyncSkewBridge", MicDeviceSwitchArm::resyncSkewBridge}}) {
        EXPECT_EQ(make(plain({{"QUILLMERE_LOCALVQE_SWITCH_ARM", value}}))->micDeviceSwitchArm(), arm) << value;
    }
}

TEST_F(LocalVQEProcessorTest, AModelThatFailsEveryHopPassesTheDelayedMicrophoneWithOneWarning) {
    bridge->model = [](const float*, const float*, float*, std::int32_t) { return false; };
    CapturedLog log;
    auto p = make(plain());
    const auto mic = ramp(256 * 12, 0.001f, 0.0001f);
    for (int k = 0; k < 12; ++k) {
        p->feedMic(std::span<const float>(mic).subspan(256 * k, 256));
        p->feedSystem(std::vector<float>(256, 0.05f));
    }
    ASSERT_GE(out.size(), 256u * 10);
    for (std::size_t i = 480; i < out.size(); ++i) ASSERT_EQ(out[i], mic[i - 480]);
    EXPECT_EQ(log.matching("processFrameMic FAILED").size(), 1u);
    EXPECT_TRUE(log.anyContains("[Test] [LocalVQEProcessor] processFrameMic FAILED — falling back to mic passthrough "
                                "(no cancellation). lastError=scripted failure"));
    EXPECT_EQ(p->winPassthroughs(), static_cast<std::int64_t>(out.size() / 256));
}

TEST_F(LocalVQEProcessorTest, ModelLoadFailuresAndZeroHopsAreRefused) {
    CapturedLog log;
    EXPECT_EQ(LocalVQEProcessor::create("/nonexistent/model.gguf", "Meeting", 1, std::nullopt, nullptr, plain()),
              nullptr);
    EXPECT_TRUE(log.anyContains("[Meeting] [LocalVQEProcessor] model load FAILED at /nonexistent/model.gguf — caller "
                                "records raw mic without AEC"));
    bridge->hop = 0;
    EXPECT_EQ(make(plain()), nullptr);
    EXPECT_TRUE(log.anyContains("[Test] [LocalVQEProcessor] model reported hopLength=0 — refusing (caller records raw "
                                "mic without AEC)"));
}

TEST(BypassGateTest, QuietReferenceRampsToTheMicrophoneAndActivityRampsBack) {
    BypassGate gate(*RefBypassConfig::fromEnv({}));
    for (int hop = 1; hop <= 124; ++hop) ASSERT_EQ(gate.step(-120.0f), 0.0f) << hop;
    EXPECT_FLOAT_EQ(gate.step(-120.0f), 0.125f);
    for (int hop = 126; hop < 132; ++hop) gate.step(-120.0f);
    EXPECT_FLOAT_EQ(gate.step(-120.0f), 1.0f);
    EXPECT_FLOAT_EQ(gate.step(-30.0f), 0.5f);
    EXPECT_EQ(gate.hangoverCounter, 122);
    EXPECT_FLOAT_EQ(gate.step(-30.0f), 0.0f);
    EXPECT_EQ(gate.hangoverCounter, 119);
    for (int hop = 1; hop <= 5; ++hop) EXPECT_EQ(gate.step(-60.0f), 0.0f);
    EXPECT_FLOAT_EQ(gate.step(-60.0f), 0.125f);
    // Between the thresholds nothing moves.
    const auto before = gate.hangoverCounter;
    EXPECT_FLOAT_EQ(gate.step(-47.0f), 0.125f);
    EXPECT_EQ(gate.hangoverCounter, before);

    RefBypassConfig immediate;
    immediate.hangoverHops = 0;
    BypassGate eager(immediate);
    EXPECT_FLOAT_EQ(eager.step(-120.0f), 0.125f);
}

TEST(BypassGateTest, SettingsComeFromTheEnvironment) {
    EXPECT_FALSE(RefBypassConfig::fromEnv(testing::env({{"QUILLMERE_LOCALVQE_REF_BYPASS", "0"}})));
    const auto cfg = RefBypassConfig::fromEnv(testing::env({{"QUILLMERE_LOCALVQE_REF_BYPASS", "no"},
                                                            {"QUILLMERE_LOCALVQE_BYPASS_ENTER_DB", "-40"},
                                                            {"QUILLMERE_LOCALVQE_BYPASS_EXIT_DB", "-48"},
                                                            {"QUILLMERE_LOCALVQE_BYPASS_HANGOVER_HOPS", "-4"},
                                                            {"QUILLMERE_LOCALVQE_BYPASS_CROSSFADE_HOPS", "0"},
                                                            {"QUILLMERE_LOCALVQE_BYPASS_CROSSFADE_EXIT_HOPS", "x"}}));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->enterThresholdDb, -40.0f);
    EXPECT_EQ(cfg->exitThresholdDb, -40.0f);  // raised to the enter threshold
    EXPECT_EQ(cfg->hangoverHops, 0);
    EXPECT_EQ(cfg->crossfadeHops, 1);
    EXPECT_EQ(cfg->crossfadeExitHops, 2);
    EXPECT_TRUE(cfg->skipsUnderruns);
}

TEST_F(LocalVQEProcessorTest, BypassCrossfadesTheModelOutputWithTheMicrophoneAndHoldsThroughUnderruns) {
    // The model returns silence, so the output shows the share of raw microphone.
    bridge->model = [](const float*, const float*, float* out, std::int32_t hop) {
        std::fill(out, out + hop, 0.0f);
        return true;
    };
    RefBypassConfig cfg;
    cfg.hangoverHops = 2;
    cfg.crossfadeHops = 4;
    auto p = make(plain({{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0"}}), cfg);
    for (int k = 0; k < 6; ++k) {
        p->feedSystem(std::vector<float>(256, 0.0f));
        p->feedMic(std::vector<float>(256, 1.0f));
    }
    const float expected[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f};
    for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(out[256 * k + 10], expected[k]) << k;
    EXPECT_EQ(p->diagnostics().cumBypassHops, 5);
    // A microphone a second ahead runs against silence: the gate holds where it was.
    p->feedMic(std::vector<float>(16000, 1.0f));
    EXPECT_FLOAT_EQ(out.back(), 1.0f);
    EXPECT_FLOAT_EQ(p->bypassGate()->blend, 1.0f);
}

TEST_F(LocalVQEProcessorTest, StatisticsWindowsBucketErleAndNoticeDegradedCancellation) {
    // Hops whose microphone level marks them: 0.5 gives 40 dB of cancellation, anything else 2 dB.
    bridge->model = [](const float* mic, const float*, float* out, std::int32_t hop) {
        const float gain = mic[0] == 0.5f ? 0.01f : 0.8f;
        for (std::int32_t i = 0; i < hop; ++i) out[i] = mic[i] * gain;
        return true;
    };
    CapturedLog log;
    auto p = make(plain({{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0"}}));
    const auto window = [&](int activeHops, int wellCancelled) {
        for (int k = 0; k < 250; ++k) {
            const bool active = k < activeHops;
            p->feedSystem(std::vector<float>(256, active ? 0.1f : 0.0f));
            p->feedMic(std::vector<float>(256, k < wellCancelled ? 0.5f : 0.25f));
        }
    };
    window(101, 40);
    EXPECT_EQ(p->degradedWindowRun(), 1);
    window(101, 40);
    EXPECT_EQ(p->degradedWindowRun(), 2);
    EXPECT_EQ(log.matching("cancellation regime DEGRADED").size(), 1u);
    EXPECT_TRUE(log.anyContains("[Test] [LocalVQEProcessor] cancellation regime DEGRADED: ref active (101/250 hops) "
                                "but ≥30dB ERLE share fell to 40% for 2+ windows at hop 500 (~8s)"));
    window(100, 0);
    EXPECT_EQ(p->degradedWindowRun(), 0);
    window(101, 90);
    window(101, 90);
    EXPECT_EQ(log.matching("cancellation regime DEGRADED").size(), 1u);

    const auto d = p->diagnostics();
    EXPECT_EQ(d.cumRefActiveHops, 504);
    EXPECT_EQ(d.erleHist[7], 40 + 40 + 90 + 90);
    EXPECT_EQ(d.erleHist[1], 504 - 260);
    EXPECT_EQ(d.processedHops, 1250);
    EXPECT_EQ(LocalVQEProcessor::formatErleHist(std::vector<std::int64_t>(8, 0)), "0|0|0|0|0|0|0|0");
}

TEST_F(LocalVQEProcessorTest, SkewBaselineFollowsDriftAndLagsJumps) {
    auto p = make(plain());
    p->noteSkewBaseline(1000);
    for (const auto& [report, baseline] : {std::pair{1500, 1064}, std::pair{1104, 1104}, std::pair{900, 1040}}) {
        p->noteSkewBaseline(report);
        EXPECT_EQ(p->skewBaseline(), baseline) << report;
    }
}

TEST_F(LocalVQEProcessorTest, StaleReferenceIsDroppedAtOnceAndTheRestSkippedAsItArrives) {
    auto p = make(plain({{"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0"}}));
    p->feedSystem(std::vector<float>(6000, 0.1f));
    EXPECT_EQ(p->dropStaleReference(8000, 10000), 5744);
    auto d = p->diagnostics();
    EXPECT_EQ(d.refRingSamples, 256);
    EXPECT_EQ(d.gapSkewOffsetSamples, 5744);
    EXPECT_EQ(d.switchSkipPendingSamples, 2256);
    EXPECT_EQ(p->refSkipRemaining(), 2256);
    EXPECT_EQ(p->skewBaseline(), 10000);
    p->feedSystem(std::vector<float>(3000, 0.1f));
    d = p->diagnostics();
    EXPECT_EQ(d.gapSkewOffsetSamples, 8000);
    EXPECT_EQ(d.switchSkipPendingSamples, 0);
    EXPECT_EQ(d.refRingSamples, 256 + 3000 - 2256);
}

TEST_F(LocalVQEProcessorTest, DeviceSwitchArmsDecideWhatHappensToTheQueuedReference) {
    const MicDeviceSwitchEvent event{12.3, 0.25, std::string("USB Mic"), std::string("usb-1")};
    {
        CapturedLog log;
        auto p = make(plain({{"QUILLMERE_LOCALVQE_SWITCH_ARM", "resync"}, {"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0"}}));
        p->feedSystem(std::vector<float>(6000, 0.1f));
        p->noteMicDeviceSwitch(event);
        const auto d = p->diagnostics();
        EXPECT_EQ(d.lastSwitchDroppedRefSamples, 4000);
        EXPECT_EQ(d.refRingSamples, 2000);
        EXPECT_EQ(d.micDeviceSwitches, 1);
        EXPECT_TRUE(log.anyContains("[Test] [LocalVQEProcessor] mic device switch #1 at 12.3s (gap 250ms, device=USB "
                                    "Mic) — arm=resync | skew=6000smp baseline=6000smp measuredExcess=6000smp(375ms) "
                                    "vs eventGap=4000smp | refRing=6000→2000smp (dropped 250ms of stale ref) | "
                                    "skewOffset=250ms"));
    }
    {
        auto p = make(plain({{"QUILLMERE_LOCALVQE_SWITCH_ARM", "none"}, {"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0"}}));
        p->feedSystem(std::vector<float>(6000, 0.1f));
        p->noteMicDeviceSwitch(event);
        const auto d = p->diagnostics();
        EXPECT_EQ(d.refRingSamples, 6000);
        EXPECT_EQ(d.lastSwitchDroppedRefSamples, 0);
        EXPECT_EQ(d.lastSwitchMeasuredExcessSamples, 6000);
        EXPECT_EQ(d.micDeviceSwitches, 1);
    }
    {
        auto p =
            make(plain({{"QUILLMERE_LOCALVQE_SWITCH_ARM", "reset"}, {"QUILLMERE_LOCALVQE_SWITCH_SKEW_OFFSET", "0"}}));
        p->feedSystem(std::vector<float>(6000, 0.1f));
        p->noteMicDeviceSwitch(event);
        p->noteMicDeviceSwitch(event);
        const auto d = p->diagnostics();
        EXPECT_EQ(d.refRingSamples, 0);
        EXPECT_EQ(p->micQueued(), 480);
        EXPECT_EQ(d.micDeviceSwitches, 2);
        EXPECT_FALSE(d.switchSkewOffsetApplied);
    }
}

TEST_F(LocalVQEProcessorTest, RealignJumpsPauseOrSkipTheReferenceThenResetTheModel) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    ScopedEnv sandbox("QUILLMERE_DATA_DIR", std::nullopt);
    CapturedLog log;
    auto p = make(testing::env({{"QUILLMERE_BLEED_SUPPRESS", "0"}, {"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0"}}));
    ASSERT_TRUE(p->realignConfig());
    p->applyRealignJump(3);
    EXPECT_EQ(p->refPauseRemaining(), 768);
    EXPECT_EQ(p->diagnostics().refHoldSamples, 768);
    for (int k = 0; k < 4; ++k) {
        p->feedSystem(std::vector<float>(256, 0.1f));
        p->feedMic(std::vector<float>(256, 0.1f));
    }
    // Three hops paired with silence while the reference waits, then the model restarts.
    for (std::size_t i = 0; i < 3 * 256; ++i) ASSERT_EQ(bridge->refs[i], 0.0f);
    EXPECT_EQ(bridge->refs[3 * 256], 0.1f);
    EXPECT_EQ(bridge->resets, 1);
    EXPECT_EQ(p->refPauseRemaining(), 0);
    EXPECT_TRUE(log.anyContains("[Test] [LocalVQEProcessor] REFERENCE SPLICE detected: paired echo lag jumped +48ms "
                                "from the 0ms anchor (system-tap content drop) — re-anchoring pairing by pausing ref "
                                "consumption 48ms; fire #1, standing hold 48ms"));
    EXPECT_TRUE(log.anyContains("realign transition complete — model state reset, reconverging on re-anchored pairing "
                                "(standing hold 48ms)"));

    p->applyRealignJump(-5);
    EXPECT_EQ(p->refSkipRemaining(), 1280);
    EXPECT_EQ(p->diagnostics().refHoldSamples, 0);
    EXPECT_EQ(p->diagnostics().realignFires, 2);

    // A hold past the cap is declined for good.
    p->applyRealignJump(600);
    EXPECT_TRUE(p->diagnostics().realignGaveUp);
    EXPECT_TRUE(log.anyContains("reference-splice realign DECLINED: requested +9600ms would exceed the 8s "
                                "standing-hold cap (held 0smp) — giving up on realignment for this session"));

    RefSpliceDurableLog::waitForPendingWrites();
    std::ifstream file(dir.path() / "quillmere" / "system-tap-dropouts.log");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(file, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\tsplice\tsource=live/Test\t+0.05s@0.0s"), std::string::npos);
    EXPECT_NE(lines[1].find("\tsplice\tsource=live/Test\t-0.08s@0.1s"), std::string::npos);
}

TEST_F(LocalVQEProcessorTest, EchoLagEstimateFindsTheMicrophonesDelayBehindTheReference) {
    struct Case {
        std::size_t lag;
        std::int64_t expected;
        bool saturated;
    };
    for (const auto& c : {Case{160, 160, false}, Case{12000, 12000, true}}) {
        bridge->mics.clear();
        bridge->refs.clear();
        auto p = make(plain({{"QUILLMERE_LOCALVQE_XCORR", "1"}, {"QUILLMERE_LOCALVQE_MIC_DELAY_MS", "0"}}));
        std::mt19937 engine(4);
        std::normal_distribution<float> draw(0.0f, 0.1f);
        std::vector<float> ref(256 * 100);
        for (float& v : ref) v = draw(engine);
        std::vector<float> mic(ref.size(), 0.0f);
        for (std::size_t i = c.lag; i < mic.size(); ++i) mic[i] = ref[i - c.lag];
        for (int k = 0; k < 100; ++k) {
            p->feedSystem(std::span<const float>(ref).subspan(256 * k, 256));
            p->feedMic(std::span<const float>(mic).subspan(256 * k, 256));
        }
        const auto estimate = p->estimateEchoLag();
        ASSERT_TRUE(estimate);
        EXPECT_EQ(estimate->lag, c.expected);
        EXPECT_GT(estimate->corr, 0.95f);
        EXPECT_EQ(estimate->saturated, c.saturated);
    }
    auto silent = make(plain({{"QUILLMERE_LOCALVQE_XCORR", "1"}}));
    EXPECT_FALSE(silent->estimateEchoLag());
}

// The whole canceller over a front-end-only model on a synthetic scene: the delay locks, the
// echo falls by a measured amount once converged, and the near end comes through.
TEST(LocalVQEProcessorSceneTest, SyntheticEchoSceneIsCancelledLiveAndRepeatsBitForBit) {
    TempDir dir;
    ScopedEnv bypass("LOCALVQE_ALLOW_UNHASHED", "1");
    const auto path = testing::writeModel(dir.path(), testing::frontEndOnlyShape(), testing::quietFrontEndFill(1));
    const auto scene = testing::makeEchoScene();
    std::vector<float> out;
    auto p = LocalVQEProcessor::create(
        path.string(), "Scene", 1, RefBypassConfig::fromEnv({}),
        [&](std::span<const float> cleaned) { out.insert(out.end(), cleaned.begin(), cleaned.end()); },
        testing::env({{"QUILLMERE_LOCALVQE_REALIGN", "0"}}));
    ASSERT_NE(p, nullptr);
    const auto run = [&] {
        out.clear();
        for (std::size_t at = 0; at + 320 <= scene.mic.size(); at += 320) {
            p->feedSystem(std::span<const float>(scene.far).subspan(at, 320));
            p->feedMic(std::span<const float>(scene.mic).subspan(at, 320));
        }
        p->flush();
        return out;
    };
    const auto first = run();
    // Output sample i is microphone sample i - 480 (the pre-delay).
    ASSERT_GT(first.size(), 13u * 16000);
    std::vector<float> mic(first.size(), 0.0f), near(first.size(), 0.0f);
    for (std::size_t i = 480; i < first.size(); ++i) {
        mic[i] = scene.mic[i - 480];
        near[i] = scene.near[i - 480];
    }
    EXPECT_GT(testing::energyRatioDb(mic, first, 8 * 16000, 10 * 16000), 20.0);
    for (const auto& [begin, end] : scene.nearBursts) {
        std::vector<float> residual(first.size(), 0.0f);
        const std::int64_t b = begin + 480, e = std::min<std::int64_t>(end + 480, first.size());
        for (std::int64_t i = b; i < e; ++i) residual[i] = first[i] - near[i];
        EXPECT_GT(testing::energyRatioDb(near, residual, b, e), 10.0);
    }
    const auto d = p->diagnostics();
    EXPECT_GT(d.cumRefActiveHops, 700);
    EXPECT_EQ(std::accumulate(d.erleHist.begin(), d.erleHist.end(), std::int64_t{0}), d.cumRefActiveHops);
    EXPECT_GT(d.erleHist[7], 100);  // the converged stretch reaches 30 dB hop by hop

    // From reset the same input gives the same bits.
    p->reset();
    const auto second = run();
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);

    // And silence gives silence.
    p->reset();
    out.clear();
    const std::vector<float> zeros(320, 0.0f);
    for (int k = 0; k < 200; ++k) {
        p->feedSystem(zeros);
        p->feedMic(zeros);
    }
    ASSERT_FALSE(out.empty());
    for (const float v : out) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace quillmere
