#include "Audio/MicCaptureEngine.hpp"

#include "Audio/AudioSignal.hpp"
#include "Audio/FakeAudioHardware.hpp"
#include "Audio/FakeInputEngine.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

using testing::CapturedLog;
using testing::FakeAudioHardware;
using testing::FakeInputEngine;

// What the owner saw, in order: "buffer:<frames>" and "switch" entries.
struct Owner {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::shared_ptr<sonwright::PcmBuffer>> buffers;
    std::vector<MicDeviceSwitchEvent> switches;
    std::vector<std::string> lost;

    void attach(MicCaptureEngine& engine) {
        engine.onCaptureLost = [this](const std::string& message) {
            std::lock_guard lock(mutex);
            lost.push_back(message);
        };
        engine.onDeviceSwitch = [this](const MicDeviceSwitchEvent& event) {
            std::lock_guard lock(mutex);
            switches.push_back(event);
            order.push_back("switch");
        };
    }
    MicCaptureEngine::BufferCallback callback() {
        return [this](std::shared_ptr<sonwright::PcmBuffer> buffer, double) {
            std::lock_guard lock(mutex);
            order.push_back("buffer:" + std::to_string(buffer->frameLength()));
            buffers.push_back(std::move(buffer));
        };
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex);
        std::vector<float> all;
        for (const auto& b : buffers) all.insert(all.end(), b->channelData(0), b->channelData(0) + b->frameLength());
        return all;
    }
};

class MicCaptureEngineTest : public ::testing::Test {
protected:
    MicCaptureEngineTest() {
        hardware->addDevice(1, FakeAudioHardware::Device::input("builtin", "Built-in Microphone"));
        hardware->addDevice(2, FakeAudioHardware::Device::input("usb", "USB Mic"));
        hardware->defaultInput = 1;
    }

    std::unique_ptr<MicCaptureEngine> makeEngine(bool debug = false) {
        auto engine = std::make_unique<MicCaptureEngine>("Worker", debug, std::make_unique<FakeInputEngine>(node),
                                                         hardware, clock);
        owner.attach(*engine);
        return engine;
    }
    // Lets queued recovery and permission work run.
    static void settle(MicCaptureEngine& engine) {
        engine.workQueue().sync([] {});
    }
    void useMono16k() { node->format = {16000, 1}; }
    void deliverMono(const std::vector<float>& samples) { node->deliver(samples, 1, 16000); }

    std::shared_ptr<FakeInputEngine::State> node = std::make_shared<FakeInputEngine::State>();
    std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CapturedLog log;
    Owner owner;
};

TEST_F(MicCaptureEngineTest, StartPinsThePreferredDeviceOrFallsBackToTheDefault) {
    struct Case {
        std::optional<std::string> uid;
        bool hasUnit;
        audio::Status pinStatus;
        bool hasDefault;
        std::optional<audio::ObjectId> pinned;
        std::optional<std::string> resolved;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"usb", true, 0, true, 2, "usb", ""},
        {"gone", true, 0, true, std::nullopt, "builtin",
         "[Worker] [MicCaptureEngine] device uid=gone not found — using system default"},
        {"usb", false, 0, true, std::nullopt, "builtin",
         "[Worker] [MicCaptureEngine] device uid=usb not found — using system default"},
        {"usb", true, -1, true, std::nullopt, "builtin",
         "[Worker] [MicCaptureEngine] failed to pin input device uid=usb: status=-1 — falling back to system default"},
        {std::nullopt, true, 0, false, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid.value_or("no uid"));
        node = std::make_shared<FakeInputEngine::State>();
        node->hasUnit = c.hasUnit;
        node->pinStatus = c.pinStatus;
        hardware->defaultInput = c.hasDefault ? std::optional<audio::ObjectId>(1) : std::nullopt;
        auto engine = makeEngine();
        engine->start(c.uid, owner.callback());
        EXPECT_EQ(node->pinned, c.pinned);
        EXPECT_EQ(engine->resolvedInputDeviceUID(), c.resolved);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.anyContains(c.warning));
        }
        engine->stop();
    }
    EXPECT_TRUE(log.anyContains("[Worker] [MicCaptureEngine] pinned input device uid=usb"));
    EXPECT_TRUE(log.anyContains("[Worker] [MicCaptureEngine] capture device resolved uid=usb"));
    EXPECT_TRUE(log.anyContains("[Worker] [MicCaptureEngine] startup: os="));
}

TEST_F(MicCaptureEngineTest, UnusableOrUnconvertibleFormatsFailTheStartWithNothingInstalled) {
    const std::vector<audio::AudioInputEngine::InputFormat> formats = {
        {0, 2}, {48000, 0}, {std::numeric_limits<double>::infinity(), 1}};
    for (const auto& format : formats) {
        node->format = format;
        auto engine = makeEngine();
        try {
            engine->start(std::nullopt, owner.callback());
            ADD_FAILURE() << "start succeeded at " << format.sampleRate << " Hz, " << format.channels << " ch";
        } catch (const MicCaptureError& error) {
            EXPECT_EQ(error.kind(), MicCaptureError::Kind::noUsableInputFormat);
            EXPECT_EQ(error.sampleRate(), format.sampleRate);
            EXPECT_EQ(error.channels(), format.channels);
        }
        EXPECT_FALSE(node->hasTap());
        EXPECT_FALSE(node->hasObserver());
        EXPECT_EQ(node->starts, 0);
    }
}

TEST_F(MicCaptureEngineTest, AFailedTapOrEngineStartUnwindsAndTheEngineCanStartAgain) {
    node->tapInstallFailures = 1;
    auto engine = makeEngine();
    try {
        engine->start(std::nullopt, owner.callback());
        ADD_FAILURE();
    } catch (const MicCaptureError& error) {
        EXPECT_EQ(error.kind(), MicCaptureError::Kind::tapInstallFailed);
    }
    node->startFailures = 1;
    try {
        engine->start(std::nullopt, owner.callback());
        ADD_FAILURE();
    } catch (const MicCaptureError& error) {
        EXPECT_EQ(error.kind(), MicCaptureError::Kind::engineStartFailed);
        EXPECT_NE(std::string(error.what()).find("device busy"), std::string::npos);
    }
    EXPECT_FALSE(node->hasTap());
    EXPECT_FALSE(node->hasObserver());
    engine->start(std::nullopt, owner.callback());
    EXPECT_TRUE(node->running);
}

TEST_F(MicCaptureEngineTest, RecordsOnceAndSummarisesAtStop) {
    auto engine = makeEngine();
    engine->stop();
    EXPECT_TRUE(log.lines().empty());
    engine->start(std::nullopt, owner.callback());
    engine->start(std::nullopt, owner.callback());
    EXPECT_EQ(node->starts, 1);
    engine->stop();
    EXPECT_FALSE(node->running);
    EXPECT_FALSE(node->hasTap());
    EXPECT_TRUE(log.anyContains("[Worker] [MicSession] mic_rms histogram: [<-80]=0 [-80,-70)=0 [-70,-60)=0 "
                                "[-60,-50)=0 [-50,-40)=0 [-40,-30)=0 [-30,-20)=0 [-20,-10)=0 [-10,0)=0 [>=0]=0 (n=0)"));
    EXPECT_TRUE(log.anyContains("[Worker] [MicSession] raw_tap_calls=0 zero_length_outputs=0 convert_errors=0"));
    engine->start(std::nullopt, owner.callback());
    EXPECT_EQ(node->starts, 1);
}

TEST_F(MicCaptureEngineTest, ConvertsStereoToMono16kFromTheFirstChannelOnly) {
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    const auto left = testing::sineWave(440, 0.5, 48000, 48000);
    const auto right = testing::sineWave(3000, 0.5, 48000, 48000);
    for (std::size_t start = 0; start + 1024 <= left.size(); start += 1024) {
        std::vector<float> block(2048);
        for (std::size_t i = 0; i < 1024; ++i) {
            block[2 * i] = left[start + i];
            block[2 * i + 1] = right[start + i];
        }
        node->deliver(block, 2, 48000);
    }
    engine->stop();
    ASSERT_FALSE(owner.buffers.empty());
    for (const auto& b : owner.buffers) {
        EXPECT_EQ(b->format(), sonwright::AudioFormat::standard(16000, 1));
        EXPECT_EQ(b->frameCapacity(), 357u);  // 1024 / 3 + 16, truncated
        EXPECT_GE(b->frameLength(), 1u);
    }
    const auto mono = owner.samples();
    // All of it, less the resampler's delay (about 30 ms).
    EXPECT_NEAR(static_cast<double>(mono.size()), 16000.0 * 46 * 1024 / 48000 - 480, 100);
    const std::vector<float> middle(mono.begin() + 4000, mono.begin() + 12000);
    EXPECT_NEAR(testing::dominantFrequency(middle, 16000, 100, 4000), 440, 1);
    EXPECT_LT(testing::powerAt(middle, 3000, 16000), testing::powerAt(middle, 440, 16000) * 1e-4);
    EXPECT_TRUE(log.anyContains("[Worker] [MicCaptureEngine] channelMap=[0] (input 2ch → output 1ch)"));
}

TEST_F(MicCaptureEngineTest, ABlockWhoseOutputWouldPassA32BitFrameCountIsDropped) {
    node->format = {1, 1};  // one sample a second: 16,000 output frames per input frame
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    node->deliver(std::vector<float>(300'000, 0.1f), 1, 1);
    EXPECT_TRUE(owner.buffers.empty());
    node->deliver(std::vector<float>(2, 0.1f), 1, 1);  // a sane block still converts
    engine->stop();
    EXPECT_TRUE(log.anyContains("raw_tap_calls=2 "));
}

TEST_F(MicCaptureEngineTest, NonFiniteSamplesAreZeroedWarnedOnceAndSummed) {
    useMono16k();
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    deliverMono({0.1f, nan, 0.2f});
    deliverMono({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.3f});
    ASSERT_EQ(owner.buffers.size(), 2u);
    EXPECT_EQ(owner.buffers[0]->sample(0, 1), 0.0f);
    EXPECT_EQ(owner.buffers[0]->sample(0, 2), 0.2f);
    EXPECT_EQ(log.matching("non-finite (NaN/Inf) samples after conversion").size(), 1u);
    EXPECT_TRUE(log.anyContains("zeroed 1 sample(s) in this buffer"));
    engine->stop();
    EXPECT_TRUE(
        log.anyContains("⚠️ [Worker] [MicSession] non-finite sample guard fired on 2 buffer(s), 3 sample(s) "
                        "zeroed this session"));
}

TEST_F(MicCaptureEngineTest, ExactZeroRunsAreReportedOncePerEpisodeAndALostPermissionOnce) {
    useMono16k();
    hardware->authorization = audio::MicrophoneAuthorization::denied;
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    const std::vector<float> zeros(1600, 0.0f), speech(1600, 0.1f);
    for (int i = 0; i < 60; ++i) deliverMono(zeros);  // 6 s
    settle(*engine);
    EXPECT_EQ(log.matching("mic delivering EXACT-ZERO buffers for 5.0s").size(), 1u);
    deliverMono(speech);
    EXPECT_EQ(log.matching("[Worker] [MicCaptureEngine] mic all-zeros episode ended — real audio resumed").size(), 1u);
    for (int i = 0; i < 50; ++i) deliverMono(zeros);
    settle(*engine);
    EXPECT_EQ(log.matching("mic delivering EXACT-ZERO buffers").size(), 2u);
    EXPECT_EQ(log.matching("microphone permission revoked mid-recording — mic capture lost").size(), 1u);
    ASSERT_EQ(owner.lost.size(), 1u);
    EXPECT_EQ(owner.lost[0], "Microphone access was revoked while recording. The microphone channel will be silent "
                             "for the rest of the meeting.");
    engine->stop();
    EXPECT_TRUE(log.anyContains("[<-80]=110 "));
}

TEST_F(MicCaptureEngineTest, AnExactZeroRunWithPermissionGrantedCallsNobody) {
    useMono16k();
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    for (int i = 0; i < 60; ++i) deliverMono(std::vector<float>(1600, 0.0f));
    settle(*engine);
    EXPECT_EQ(log.matching("EXACT-ZERO").size(), 1u);
    EXPECT_TRUE(owner.lost.empty());
}

TEST_F(MicCaptureEngineTest, TapLinesAreRateLimited) {
    useMono16k();
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    for (int i = 0; i < 50; ++i) deliverMono(std::vector<float>(160, 0.01f));
    EXPECT_EQ(log.matching("[Worker] [MicTap] rawCall=").size(), 7u);  // 1-5, 25, 50
    EXPECT_TRUE(log.anyContains("[Worker] [MicTap] rawCall=25 inFrames=160 inCh=1 inRate=16000.0"));
    EXPECT_FALSE(log.anyContains("rawCall=6 "));
    EXPECT_EQ(log.matching("[Worker] [MicChunk] chunk=").size(), 1u);
    EXPECT_TRUE(log.anyContains("[Worker] [MicChunk] chunk=50 t=0.50s mic_rms=-40.0dB"));
}

TEST(MicCaptureEngineHistogram, BucketsByTheEdgesALevelReaches) {
    EXPECT_EQ(MicCaptureEngine::histogramBucket(-80.0f), 1);
    EXPECT_EQ(MicCaptureEngine::histogramBucket(-80.01f), 0);
    EXPECT_EQ(MicCaptureEngine::histogramBucket(0.0f), 9);
    EXPECT_EQ(MicCaptureEngine::histogramBucket(-0.01f), 8);
    EXPECT_EQ(MicCaptureEngine::histogramBucket(-15.0f), 7);
    EXPECT_EQ(MicCaptureEngine::histogramBucket(-std::numeric_limits<float>::infinity()), 0);
    EXPECT_EQ(MicCaptureEngine::histogramBucket(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(MicRecoveryBudget, SharesThreeAttemptsPerEpisode) {
    using Trigger = MicRecoveryBudget::Trigger;
    using Admission = MicRecoveryBudget::Admission;
    MicRecoveryBudget budget;
    EXPECT_EQ(budget.admit(Trigger::configChange, 100), Admission::admittedAt(1));
    EXPECT_EQ(budget.admit(Trigger::retry, 100.5), Admission::admittedAt(2));
    EXPECT_EQ(budget.admit(Trigger::configChange, 101), Admission::admittedAt(3));
    EXPECT_EQ(budget.admit(Trigger::retry, 101.5), Admission::exhausted());
    EXPECT_EQ(budget.lastAttemptAt, 101);
    EXPECT_EQ(budget.admit(Trigger::configChange, 105.9), Admission::exhausted());
    EXPECT_EQ(budget.admit(Trigger::retry, 200), Admission::exhausted());  // only a change opens an episode
    EXPECT_EQ(budget.admit(Trigger::configChange, 106), Admission::admittedAt(1));
    budget.lostReported = true;
    budget.admit(Trigger::retry, 106.5);
    EXPECT_TRUE(budget.lostReported);
}

TEST(MicDeviceSwitchStamper, StampsOnlyTheFirstBufferAfterARecovery) {
    MicDeviceSwitchStamper stamper;
    stamper.recoveryPending = true;
    stamper.recoveredDeviceName = "A";
    const auto first = stamper.noteBuffer(160, 10.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (MicDeviceSwitchEvent{0, 0, "A", std::nullopt}));
    EXPECT_FALSE(stamper.noteBuffer(1600, 10.1));
    // Two recoveries without a buffer between them leave one event with the later device.
    stamper.recoveryPending = true;
    stamper.recoveredDeviceName = "B";
    stamper.recoveredDeviceName = "C";
    stamper.recoveredDeviceUID = "c";
    const auto second = stamper.noteBuffer(100, 9.0);  // an uptime going back gives no negative gap
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (MicDeviceSwitchEvent{1760.0 / 16000, 0, "C", "c"}));
    EXPECT_EQ(stamper.events.size(), 2u);
    EXPECT_EQ(stamper.deliveredSamples, 1860);
}

TEST_F(MicCaptureEngineTest, AChangeWhileTheEngineRunsRestartsNothing) {
    useMono16k();
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    std::function<void()> notify;
    {
        std::lock_guard lock(node->mutex);
        notify = node->observer;
    }
    notify();  // the engine keeps running
    settle(*engine);
    EXPECT_TRUE(log.anyContains("AVAudioEngineConfigurationChange fired — input format or device changed mid-capture"));
    EXPECT_TRUE(log.anyContains("[Worker] [MicCaptureEngine] config change with engine still running — no restart "
                                "needed"));
    EXPECT_EQ(node->starts, 1);
}

TEST_F(MicCaptureEngineTest, ARecoveredSwitchStampsTheNextBufferBeforeItIsDelivered) {
    useMono16k();
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    deliverMono(std::vector<float>(1600, 0.1f));
    deliverMono(std::vector<float>(1600, 0.1f));
    clock->advance(2.0);
    hardware->defaultInput = 2;
    node->format = {48000, 1};
    node->changeConfiguration();
    settle(*engine);
    EXPECT_EQ(node->starts, 2);
    EXPECT_TRUE(log.anyContains("[Worker] [MicCaptureEngine] RECOVERED from configuration change — engine restarted "
                                "(attempt 1, device=USB Mic, format=48000.0Hz/1ch)"));
    EXPECT_EQ(engine->resolvedInputDeviceUID(), "builtin");  // a recovery changes nothing there

    clock->advance(0.25);
    for (int i = 0; i < 4; ++i) node->deliver(std::vector<float>(4800, 0.1f), 1, 48000);
    ASSERT_EQ(owner.switches.size(), 1u);
    EXPECT_EQ(owner.switches[0], (MicDeviceSwitchEvent{0.2, 2.25, "USB Mic", "usb"}));
    EXPECT_EQ(owner.order[2], "switch");
    EXPECT_EQ(owner.order[3].rfind("buffer:", 0), 0u);
    EXPECT_TRUE(log.anyContains("[Worker] [MicCaptureEngine] device-switch epoch: mic timeline 0.20s, wall gap 2.25s, "
                                "device=USB Mic"));
}

TEST_F(MicCaptureEngineTest, ARecoveryBeforeAnyBufferStampsZeroSeconds) {
    useMono16k();
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    node->changeConfiguration();
    settle(*engine);
    deliverMono(std::vector<float>(160, 0.1f));
    ASSERT_EQ(owner.switches.size(), 1u);
    EXPECT_EQ(owner.switches[0].micTimelineSeconds, 0);
    EXPECT_EQ(owner.switches[0].wallGapSeconds, 0);
}

TEST_F(MicCaptureEngineTest, FailedEpisodesReportTheLossOnceUntilARecoverySucceeds) {
    useMono16k();
    auto engine = makeEngine();
    engine->start(std::nullopt, owner.callback());
    const auto failEpisode = [&] {
        node->changeConfiguration();
        settle(*engine);
        for (int retry = 0; retry < 2; ++retry) {
            clock->advance(0.5);
            settle(*engine);
        }
    };

    node->format = {0, 0};
    failEpisode();
    EXPECT_EQ(log.matching("recovery attempt 1: no usable input format yet — retrying").size(), 1u);
    EXPECT_EQ(log.matching("recovery attempt 3: no usable input format yet — retrying").size(), 1u);
    EXPECT_EQ(log.matching("mic capture LOST — could not restart after configuration change (3 attempts)").size(), 1u);
    ASSERT_EQ(owner.lost.size(), 1u);
    EXPECT_EQ(owner.lost[0],
              "The microphone stopped delivering audio after an input-device change and could not be restarted.");

    clock->advance(1.0);  // within 5 s of the third attempt
    node->changeConfiguration();
    settle(*engine);
    EXPECT_TRUE(log.anyContains("config change ignored — recovery budget spent for this episode"));

    clock->advance(5.0);  // a new episode, which fails again: logged, not reported again
    node->startFailures = 3;
    node->format = {16000, 1};
    failEpisode();
    EXPECT_EQ(log.matching("recovery attempt 2 failed to restart engine: device busy").size(), 1u);
    EXPECT_EQ(log.matching("mic capture LOST").size(), 2u);
    EXPECT_EQ(owner.lost.size(), 1u);

    clock->advance(5.0);  // a success clears the report, so the next loss is told again
    node->changeConfiguration();
    settle(*engine);
    EXPECT_TRUE(node->running);
    clock->advance(5.0);
    node->format = {0, 0};
    failEpisode();
    EXPECT_EQ(owner.lost.size(), 2u);

    engine->stop();
    node->changeConfiguration();
    settle(*engine);
    EXPECT_EQ(log.matching("AVAudioEngineConfigurationChange fired").size(), 5u);  // none after stop
}

}  // namespace
}  // namespace quillmere
