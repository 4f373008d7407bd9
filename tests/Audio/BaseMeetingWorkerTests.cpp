#include "Audio/AudioSignal.hpp"
#include "Audio/BaseMeetingWorkerSupport.hpp"
#include "Audio/FakeAudioHardware.hpp"
#include "Audio/FakeInputEngine.hpp"
#include "Audio/FakeProcessTap.hpp"
#include "Audio/MeetingWorkerError.hpp"
#include "System/PrivateTempDirectory.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace quillmere {
namespace {

using testing::CapturedLog;
using testing::RecordingWorker;
using testing::ScopedEnv;
using testing::TempDir;
using PcmBufferRef = BaseMeetingWorker::PcmBufferRef;

PcmBufferRef bufferOf(std::size_t frames, double rate = 16000, int channels = 1, float value = 0.1f) {
    auto buffer = std::make_shared<sonwright::PcmBuffer>(sonwright::AudioFormat::standard(rate, channels), frames);
    buffer->setFrameLength(frames);
    for (int c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < frames; ++i) buffer->sample(c, i) = value;
    }
    return buffer;
}

// Keeps what the worker hands the post-stop diarization.
class CapturingDiarization final : public DualDiarizationPort {
public:
    std::optional<DualDiarizationInput> input;
    DualDiarizationResult processWithDualDiarizationAndSimilarities(DualDiarizationInput in,
                                                                    const std::stop_token&) override {
        input = std::move(in);
        DualDiarizationResult result;
        result.micSpeakers = {"Mic_1"};
        return result;
    }
};

class BaseMeetingWorkerTest : public testing::XdgSandboxTest {
protected:
    BaseMeetingWorker::Dependencies dependencies() {
        BaseMeetingWorker::Dependencies d;
        d.signal = [this](const std::string& event, const TelemetryService::Properties& properties) {
            std::lock_guard lock(signalsMutex);
            signals.emplace_back(event, properties);
        };
        d.modelsManager = models;
        d.dualDiarization = diarization;
        d.mainQueue = &main;
        d.restoreCalibratedInputLevel = [](const std::optional<std::string>&) {};
        d.sessionParentDirectory = [this] { return std::optional(sessions.path()); };
        d.makeMicCaptureEngine = [this](const std::string& name, bool debug) {
            micDebugFlags.push_back(debug);
            auto engine = std::make_unique<MicCaptureEngine>(
                name, debug, std::make_unique<testing::FakeInputEngine>(node), hardware, micClock);
            lastMicEngine = engine.get();
            return engine;
        };
        d.makeSystemAudioCapture = [this](const SystemAudioCapture::Configuration& config) {
            return std::make_unique<SystemAudioCapture>(config, tap, hardware, std::make_shared<ManualClock>());
        };
        return d;
    }
    std::shared_ptr<RecordingWorker> makeWorker(bool replay = true) {
        return std::make_shared<RecordingWorker>("TestWorker", "app.quillmere.testworker", replay, dependencies());
    }
    // A replay worker that has started: streams, files and the echo canceller.
    std::shared_ptr<RecordingWorker> startedReplayWorker() {
        testing::installTinyEchoModel(AppPaths::dataDirectory());
        auto worker = makeWorker();
        worker->startRecordingInfrastructure();
        return worker;
    }
    std::vector<std::string> signalNames() {
        std::lock_guard lock(signalsMutex);
        std::vector<std::string> names;
        for (const auto& [name, properties] : signals) names.push_back(name);
        return names;
    }

    // The tiny test model is not one of the released files.
    ScopedEnv unhashed{"LOCALVQE_ALLOW_UNHASHED", "1"};
    ScopedEnv noOverride{"QUILLMERE_LOCALVQE_MODEL_PATH", std::nullopt};
    CapturedLog log;
    MainQueue main;
    TempDir sessions;
    std::shared_ptr<testing::FakeModelsManager> models = std::make_shared<testing::FakeModelsManager>();
    std::shared_ptr<DualDiarizationPort> diarization;  // none: the process's, which tests leave empty
    std::shared_ptr<testing::FakeInputEngine::State> node = std::make_shared<testing::FakeInputEngine::State>();
    std::shared_ptr<testing::FakeAudioHardware> hardware = std::make_shared<testing::FakeAudioHardware>();
    std::shared_ptr<testing::FakeProcessTap> tap = std::make_shared<testing::FakeProcessTap>();
    std::shared_ptr<ManualClock> micClock = std::make_shared<ManualClock>();
    MicCaptureEngine* lastMicEngine = nullptr;
    std::vector<bool> micDebugFlags;
    std::mutex signalsMutex;
    std::vector<std::pair<std::string, TelemetryService::Properties>> signals;
};

// MARK: - The worker and its switches

TEST_F(BaseMeetingWorkerTest, AFreshWorkerHasNothingCountedAndIgnoresReplayFeedsOutsideReplayMode) {
    auto worker = makeWorker(false);
    EXPECT_EQ(worker->captureFlowSnapshot(), CaptureFlowTotals{});
    EXPECT_EQ(worker->captureDeviceTimeline(), MicDeviceTimeline{});
    EXPECT_EQ(worker->dropAccountingForTest(), std::make_tuple(0, 0, false, 0, 0, false));
    EXPECT_EQ(worker->drainLedgerForTest(), std::make_tuple(0, 0, false, false));
    EXPECT_TRUE(log.anyContains("[TestWorker] Initialized"));
    EXPECT_EQ(worker->workerQueue().label(), "app.quillmere.testworker");
    EXPECT_EQ(worker->writeQueue().label(), "app.quillmere.testworker.io");

    worker->setupAudioProcessingStreams();
    worker->feedExternalMicSamples(std::vector<float>(160, 0.1f));
    worker->feedExternalSystemSamples(std::vector<float>(160, 0.1f));
    EXPECT_TRUE(worker->performQueueDrain(5.0));
    EXPECT_EQ(worker->captureFlowSnapshot(), CaptureFlowTotals{});
}

TEST(BaseMeetingWorkerSwitches, ParseTheirEnvironmentValues) {
    EXPECT_TRUE(BaseMeetingWorker::dumpRawMicFromValue("1"));
    for (const char* off : {"true", "0", "", "yes"}) EXPECT_FALSE(BaseMeetingWorker::dumpRawMicFromValue(off)) << off;
    EXPECT_FALSE(BaseMeetingWorker::dumpRawMicFromValue(nullptr));

    EXPECT_TRUE(BaseMeetingWorker::deviceSwitchReliabilityFromValue(nullptr));
    EXPECT_TRUE(BaseMeetingWorker::deviceSwitchReliabilityFromValue("false"));
    EXPECT_FALSE(BaseMeetingWorker::deviceSwitchReliabilityFromValue("0"));
    EXPECT_FALSE(BaseMeetingWorker::deviceSwitchReliabilityFromValue(""));

    struct Case {
        const char* value;
        double expected;
    };
    for (const auto& c : std::vector<Case>{{nullptr, 2.0},
                                           {"5", 5.0},
                                           {"0", 0.0},
                                           {"30", 30.0},
                                           {"31", 2.0},
                                           {"-1", 2.0},
                                           {"nan", 2.0},
                                           {" 5", 2.0},
                                           {"5 ", 2.0},
                                           {"abc", 2.0}}) {
        EXPECT_EQ(BaseMeetingWorker::boundedSecondsFromValue(c.value, 30, 2.0), c.expected)
            << (c.value ? c.value : "-");
    }

    using Reading = BaseMeetingWorker::StopDrainTimeoutReading;
    const auto read = [](const char* v) { return BaseMeetingWorker::stopDrainTimeoutFromValue(v); };
    const auto same = [](const Reading& a, const Reading& b) {
        return a.timeout == b.timeout && a.malformed == b.malformed;
    };
    EXPECT_TRUE(same(read(nullptr), {15.0, false}));
    EXPECT_TRUE(same(read(""), {15.0, false}));
    EXPECT_TRUE(same(read("2.5"), {2.5, false}));
    EXPECT_TRUE(same(read("0"), {std::nullopt, false}));
    EXPECT_TRUE(same(read("-1"), {std::nullopt, false}));
    EXPECT_TRUE(same(read("abc"), {15.0, true}));
    EXPECT_TRUE(same(read(" 5"), {15.0, true}));
    EXPECT_TRUE(same(read("5 "), {15.0, true}));
}

// MARK: - Level meter

TEST(MeetingAudioLevelsTest, SystemLevelsAreStoredClampedAndMicrophoneBuffersPaceTheUpdates) {
    MainQueue main;
    auto clock = std::make_shared<ManualClock>();
    MeetingAudioLevels levels(&main, clock);
    std::vector<std::pair<float, float>> updates;

    levels.feedSystem(nullptr, 0);
    EXPECT_EQ(levels.snapshot().lastSystemRms, 0.0f);
    const std::vector<float> fullScale{1, -1, 1, -1}, loud{2, -3, 2, -3};
    levels.feedSystem(fullScale.data(), fullScale.size());
    EXPECT_EQ(levels.snapshot().lastSystemRms, 1.0f);
    levels.feedSystem(loud.data(), loud.size());
    EXPECT_EQ(levels.snapshot().lastSystemRms, 1.0f);
    levels.feedSystem(fullScale.data(), 0);
    EXPECT_EQ(levels.snapshot().lastSystemRms, 1.0f);

    levels.dispatch(0.5f);  // no callback: nothing
    levels.setCallback([&](float mic, float system) { updates.emplace_back(mic, system); });
    levels.dispatch(0.25f);
    clock->advance(0.005);
    levels.dispatch(0.3f);  // 5 ms later: throttled
    clock->advance(0.020);
    levels.dispatch(1.5f);  // passed on unclamped
    main.drain();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0], std::make_pair(0.25f, 1.0f));
    EXPECT_EQ(updates[1], std::make_pair(1.5f, 1.0f));

    // A new callback after clearing gets the next buffer at once.
    levels.setCallback(nullptr);
    levels.setCallback([&](float mic, float system) { updates.emplace_back(mic, system); });
    levels.dispatch(0.1f);
    main.drain();
    EXPECT_EQ(updates.size(), 3u);

    levels.reset();
    EXPECT_FALSE(levels.snapshot().callback);
    EXPECT_FALSE(levels.snapshot().lastUpdateTime);
    EXPECT_EQ(levels.snapshot().lastSystemRms, 0.0f);
}

TEST(MeetingAudioLevelsTest, RmsAmplitudeOfAChannelCoversAtMostTheSource) {
    InMemoryChannelAudio source({0.5f, -0.5f, 0.5f, -0.5f});
    EXPECT_FLOAT_EQ(BaseMeetingWorker::rmsAmplitude(source, 100), 0.5f);
    EXPECT_EQ(BaseMeetingWorker::rmsAmplitude(source, 0), 0.0f);
    EXPECT_EQ(BaseMeetingWorker::rmsAmplitude(InMemoryChannelAudio({}), 10), 0.0f);
    InMemoryChannelAudio loud({4.0f, 4.0f});
    EXPECT_EQ(BaseMeetingWorker::rmsAmplitude(loud, 2), 1.0f);
}

// MARK: - Device timeline

TEST(MicDeviceTimelineTest, TheLatestSwitchAtOrBeforeATimeNamesTheDevice) {
    const auto event = [](double t, std::optional<std::string> uid, std::optional<std::string> name = std::nullopt) {
        return MicDeviceSwitchEvent{t, 0.1, std::move(name), std::move(uid)};
    };
    const std::optional<std::string> base = "builtin";
    EXPECT_EQ(MicDeviceTimeline::deviceUID(-3, base, {}), base);
    EXPECT_EQ(MicDeviceTimeline::deviceUID(1e9, base, {}), base);

    const std::vector<MicDeviceSwitchEvent> events{event(10.0, "B"), event(5.0, "A")};
    struct Case {
        double t;
        std::optional<std::string> expected;
    };
    for (const auto& c : std::vector<Case>{{4.9, "builtin"}, {5.0, "A"}, {9.99, "A"}, {10.0, "B"}, {99, "B"}}) {
        EXPECT_EQ(BaseMeetingWorker::deviceUID(c.t, base, events), c.expected) << c.t;
    }
    EXPECT_EQ(MicDeviceTimeline::deviceUID(6, base, {event(5, std::nullopt, "Headset")}), "Headset");
    EXPECT_EQ(MicDeviceTimeline::deviceUID(6, base, {event(5, std::nullopt)}), std::nullopt);
    EXPECT_EQ(MicDeviceTimeline::deviceUID(5, base, {event(5, "first"), event(5, "second")}), "second");
}

TEST_F(BaseMeetingWorkerTest, ALiveStartOpensBothDevicesAndTheTimelineStartsOnTheOpenedOne) {
    hardware->addDevice(1, testing::FakeAudioHardware::Device::input("builtin", "Built-in Microphone"));
    hardware->defaultInput = 1;
    node->format = {16000, 1};
    tap->format = audio::StreamDescription::float32(16000, 2);
    testing::installTinyEchoModel(AppPaths::dataDirectory());
    auto worker = makeWorker(false);
    EXPECT_EQ(worker->captureDeviceTimeline().baseDeviceUID, std::nullopt);
    worker->startRecordingInfrastructure();
    EXPECT_EQ(worker->captureDeviceTimeline().baseDeviceUID, "builtin");
    EXPECT_TRUE(worker->hasMicCaptureEngine());
    EXPECT_TRUE(worker->hasSystemAudioCapture());
    ASSERT_EQ(micDebugFlags.size(), 1u);
    // Tap audio at the processing rate but in stereo is converted (its channels averaged).
    std::vector<float> stereo;
    for (int i = 0; i < 320; ++i) stereo.insert(stereo.end(), {0.2f, 0.4f});
    tap->deliverInterleaved(stereo, 2);
    ASSERT_TRUE(worker->performQueueDrain(30.0));
    {
        std::lock_guard lock(worker->mutex);
        ASSERT_EQ(worker->system.size(), 1u);
        EXPECT_EQ(worker->system[0]->channelCount(), 1);
        EXPECT_EQ(worker->system[0]->frameLength(), 320u);
        EXPECT_FLOAT_EQ(worker->system[0]->sample(0, 100), 0.3f);
    }
    worker->stopRecordingInfrastructure();
    // The timeline outlives the stop.
    EXPECT_EQ(worker->deviceUID(3.0), "builtin");
}

TEST_F(BaseMeetingWorkerTest, ADeviceSwitchJoinsTheTimelineReachesTheCancellerAndGoesToThePostStopDiarization) {
    auto capture = std::make_shared<CapturingDiarization>();
    diarization = capture;
    hardware->addDevice(1, testing::FakeAudioHardware::Device::input("builtin", "Built-in Microphone"));
    hardware->addDevice(2, testing::FakeAudioHardware::Device::input("usb", "USB Mic"));
    hardware->defaultInput = 1;
    node->format = {16000, 1};
    testing::installTinyEchoModel(AppPaths::dataDirectory());
    auto worker = makeWorker(false);
    worker->startRecordingInfrastructure();
    ASSERT_NE(lastMicEngine, nullptr);
    node->deliver(std::vector<float>(3200, 0.1f), 1, 16000);
    micClock->advance(1.0);
    hardware->defaultInput = 2;
    node->changeConfiguration();
    lastMicEngine->workQueue().sync([] {});
    node->deliver(std::vector<float>(1600, 0.1f), 1, 16000);
    worker->workerQueue().sync([] {});

    const auto timeline = worker->captureDeviceTimeline();
    EXPECT_EQ(timeline.baseDeviceUID, "builtin");
    ASSERT_EQ(timeline.events.size(), 1u);
    EXPECT_EQ(timeline.events[0].deviceUID, "usb");
    EXPECT_EQ(worker->deviceUID(0.1), "builtin");
    EXPECT_EQ(worker->deviceUID(timeline.events[0].micTimelineSeconds), "usb");
    EXPECT_TRUE(log.anyContains("[TestWorker] [LocalVQEProcessor] mic device switch #1 at 0.2s"));
    worker->stopRecordingInfrastructure();

    // After stop the diarization gets the caller's inputs with the worker's own state.
    worker->micSingleSpeakerMode = true;
    const auto result = worker->processWithDualDiarizationAndSimilarities(
        "mic.wav", "system.wav", std::vector<TokenTiming>{{"\u2581hi", 1, 0.2, 0.4, 0.9F}}, std::nullopt, true, false,
        nullptr, nullptr, std::vector<float>{0.5F}, std::nullopt, true);
    EXPECT_EQ(result.micSpeakers, std::set<std::string>{"Mic_1"});
    ASSERT_TRUE(capture->input.has_value());
    const auto& in = *capture->input;
    EXPECT_EQ(in.workerName, "TestWorker");
    EXPECT_EQ(in.micWavURL, "mic.wav");
    EXPECT_EQ(in.systemWavURL, "system.wav");
    EXPECT_EQ(in.precomputedMicTokens->size(), 1u);
    EXPECT_FALSE(in.precomputedSystemTokens.has_value());
    EXPECT_TRUE(in.micNeedsRecovery && !in.systemNeedsRecovery && in.deletesSourceWAVs && in.micSingleSpeakerMode);
    EXPECT_EQ(in.precomputedMicVadProbabilities, std::vector<float>{0.5F});
    EXPECT_EQ(in.micDeviceSwitchEvents, timeline.events);
    EXPECT_EQ(in.deviceSwitch.reliabilityEnabled, BaseMeetingWorker::deviceSwitchReliabilityEnabled());
    EXPECT_EQ(in.deviceSwitch.settleSecs, BaseMeetingWorker::deviceSwitchSettleSecs());
    EXPECT_EQ(in.deviceSwitch.preRollSecs, BaseMeetingWorker::deviceSwitchPreRollSecs());
    // The prewarm task went with the call.
    EXPECT_TRUE(in.prewarmDiarizerModels.has_value());
    EXPECT_FALSE(worker->prewarmDiarizerModels.has_value());
}

// MARK: - Channel streams

TEST_F(BaseMeetingWorkerTest, OffersBeforeTheStreamsExistCountNothing) {
    auto worker = makeWorker();
    worker->workerQueue().sync([&] {
        worker->yieldMicBuffer(bufferOf(160));
        worker->yieldSystemBuffer(bufferOf(160));
    });
    EXPECT_EQ(worker->captureFlowSnapshot(), CaptureFlowTotals{});
    EXPECT_TRUE(worker->mic.empty());
}

TEST_F(BaseMeetingWorkerTest, AStalledConsumerShedsTheOldestBuffersCountsThemAndEscalatesOnce) {
    auto worker = makeWorker();
    worker->setupAudioProcessingStreams();
    worker->holdMic();
    worker->workerQueue().sync([&] { worker->yieldMicBuffer(bufferOf(160, 16000, 1, -1.0f)); });
    ASSERT_TRUE(worker->waitForMicAtGate());  // the first buffer is with the consumer

    // Fill the stream, then shed: buffer k carries the value k.
    worker->workerQueue().sync([&] {
        for (int k = 0; k < 2000; ++k) worker->yieldMicBuffer(bufferOf(160, 16000, 1, static_cast<float>(k)));
    });
    EXPECT_EQ(std::get<0>(worker->dropAccountingForTest()), 0);
    worker->workerQueue().sync([&] {
        for (int k = 2000; k < 4100; ++k) worker->yieldMicBuffer(bufferOf(160, 16000, 1, static_cast<float>(k)));
        // A buffer whose rate is 0 counts 0 seconds when it is shed.
        worker->yieldMicBuffer(bufferOf(160, 0));
    });
    const auto [buffers, frames, escalated, systemBuffers, systemFrames, systemEscalated] =
        worker->dropAccountingForTest();
    EXPECT_EQ(buffers, 2101);
    EXPECT_EQ(frames, 2101 * 160);
    EXPECT_TRUE(escalated);
    EXPECT_EQ(systemBuffers, 0);
    const auto flow = worker->captureFlowSnapshot();
    EXPECT_NEAR(flow.micYieldedSeconds, 4100 * 0.01 + 0.01, 1e-6);  // the rate-0 buffer adds 0 s
    EXPECT_NEAR(flow.micShedSeconds, 2101 * 0.01, 1e-6);

    const auto dropLines = log.matching("[TestWorker] mic audio buffer dropped (total: ");
    ASSERT_EQ(dropLines.size(), 5u);  // 1, 10, 100, 1000, 2000
    EXPECT_NE(dropLines[0].find("(total: 1 buffers, 0.01s)"), std::string::npos);
    EXPECT_NE(dropLines[4].find("(total: 2000 buffers, 20.00s)"), std::string::npos);
    const auto escalations = log.matching("❌ [backpressure-drop-escalation:TestWorker] mic channel has shed 0.50s");
    EXPECT_EQ(escalations.size(), 1u);
    EXPECT_EQ(log.matching("backpressure-drop-escalation").size(), 1u);

    // The consumer receives the survivors in order, after the held one.
    worker->releaseMic();
    std::unique_lock lock(worker->mutex);
    ASSERT_TRUE(worker->changed.wait_for(lock, std::chrono::seconds(30), [&] { return worker->mic.size() == 2001; }));
    EXPECT_EQ(worker->mic[0]->sample(0, 0), -1.0f);
    EXPECT_EQ(worker->mic[1]->sample(0, 0), 2101.0f);
    EXPECT_EQ(worker->mic[1999]->sample(0, 0), 4099.0f);
    EXPECT_EQ(worker->mic[2000]->format().sampleRate, 0.0);
}

// MARK: - System-audio conversion

TEST_F(BaseMeetingWorkerTest, SystemBuffersAreResampledContinuouslyIntoTheProcessingFormat) {
    auto worker = makeWorker();
    const auto tone = testing::sineWave(440, 0.5, 48000, 48000);
    std::vector<float> out;
    for (std::size_t at = 0; at < tone.size(); at += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, tone.size() - at);
        auto buffer = bufferOf(n, 48000, 2);
        for (std::size_t i = 0; i < n; ++i) buffer->sample(0, i) = buffer->sample(1, i) = tone[at + i];
        auto converted = worker->convertBuffer(*buffer, worker->processingFormat);
        if (converted) {
            if (n == 1024) {
                EXPECT_EQ(converted->frameCapacity(), 357u);  // 341.33 + 16
            }
            EXPECT_EQ(converted->format(), worker->processingFormat);
            out.insert(out.end(), converted->channelData(0), converted->channelData(0) + converted->frameLength());
        }
    }
    ASSERT_GT(out.size(), 15000u);
    const std::vector<float> middle(out.begin() + 4000, out.begin() + 12000);
    EXPECT_NEAR(testing::dominantFrequency(middle, 16000, 300, 600), 440.0, 2.0);
    EXPECT_NEAR(testing::rms(middle), 0.5 / std::sqrt(2.0), 0.01);  // continuous: no clicks between buffers
}

TEST_F(BaseMeetingWorkerTest, ConversionFailuresAreWarnedUntilTheTwentiethThenEscalatedOnce) {
    auto worker = makeWorker();
    // One frame at 48 kHz yields no output frame.
    const auto failOnce = [&] {
        EXPECT_EQ(worker->convertBuffer(*bufferOf(1, 48000, 2), worker->processingFormat), nullptr);
    };
    for (int i = 0; i < 22; ++i) failOnce();
    worker->workerQueue().sync([] {});
    const auto warnings =
        log.matching("[TestWorker] convertBuffer failed (convert(): empty output): 2 ch, 48000 Hz, "
                     "Float32, deinterleaved -> 1 ch, 16000 Hz, Float32, deinterleaved (consecutive: ");
    EXPECT_EQ(warnings.size(), 19u);
    EXPECT_EQ(log.matching("❌ [TestWorker] convertBuffer has failed 20 consecutive times (convert(): empty output) — "
                           "system channel is silenced")
                  .size(),
              1u);
    // A success ends the run; the next failure (a format no conversion exists for) counts from 1.
    EXPECT_NE(worker->convertBuffer(*bufferOf(4800, 48000, 2), worker->processingFormat), nullptr);
    EXPECT_EQ(worker->convertBuffer(*bufferOf(10, 48000, 0), worker->processingFormat), nullptr);
    worker->workerQueue().sync([] {});
    EXPECT_TRUE(log.anyContains("[TestWorker] convertBuffer failed (converter construction): 0 ch, 48000 Hz, Float32, "
                                "deinterleaved -> 1 ch, 16000 Hz, Float32, deinterleaved (consecutive: 1)"));
}

// MARK: - Routing and the echo canceller

TEST_F(BaseMeetingWorkerTest, ReplayRoutesTheMicrophoneThroughTheEchoCancellerAndTheSystemChannelUnchanged) {
    auto worker = startedReplayWorker();
    EXPECT_TRUE(worker->hasEchoCanceller());
    std::vector<std::pair<float, float>> levels;
    worker->setLevelCallback([&](float mic, float system) { levels.emplace_back(mic, system); });
    const auto far = testing::sineWave(300, 0.3, 16000, 16000);
    const auto near = testing::sineWave(700, 0.2, 16000, 16000);
    for (std::size_t at = 0; at < far.size(); at += 320) {
        worker->feedExternalSystemSamples(std::vector<float>(far.begin() + at, far.begin() + at + 320));
        worker->feedExternalMicSamples(std::vector<float>(near.begin() + at, near.begin() + at + 320));
    }
    worker->feedExternalMicSamples({});
    worker->feedExternalSystemSamples({});
    ASSERT_TRUE(worker->performQueueDrain(30.0));
    main.drain();
    ASSERT_FALSE(levels.empty());
    EXPECT_NEAR(levels.front().first, 0.2 / std::sqrt(2.0), 0.01);

    std::lock_guard lock(worker->mutex);
    ASSERT_EQ(worker->system.size(), 50u);
    EXPECT_EQ(worker->system[7]->sample(0, 5), far[7 * 320 + 5]);
    // Only cleaned audio reaches the microphone stream.
    std::size_t cleaned = 0;
    for (const auto& buffer : worker->mic) cleaned += buffer->frameLength();
    EXPECT_GT(cleaned, 0u);
    EXPECT_LE(cleaned, near.size());
    const auto flow = worker->captureFlowSnapshot();
    EXPECT_NEAR(flow.micYieldedSeconds, static_cast<double>(cleaned) / 16000, 1e-9);
    EXPECT_NEAR(flow.systemConsumedSeconds, 1.0, 1e-9);
}

TEST_F(BaseMeetingWorkerTest, ReplayWithoutTheMicrophonePipelineFeedsOnlyTheSystemChannel) {
    ScopedEnv off("QUILLMERE_REPLAY_MIC_PIPELINE", "0");
    auto worker = startedReplayWorker();
    int updates = 0;
    worker->setLevelCallback([&](float, float) { ++updates; });
    worker->feedExternalMicSamples(std::vector<float>(1600, 0.2f));
    worker->feedExternalSystemSamples(std::vector<float>(1600, 0.2f));
    ASSERT_TRUE(worker->performQueueDrain(30.0));
    main.drain();
    EXPECT_EQ(updates, 0);
    EXPECT_NEAR(worker->captureFlowSnapshot().systemYieldedSeconds, 0.1, 1e-9);
    // The canceller may hand out its silent lead-in as the reference arrives, but no microphone sample.
    std::lock_guard lock(worker->mutex);
    for (const auto& buffer : worker->mic) {
        for (std::size_t i = 0; i < buffer->frameLength(); ++i) ASSERT_EQ(buffer->sample(0, i), 0.0f);
    }
}

TEST_F(BaseMeetingWorkerTest, EveryHundredMicrophoneBuffersWriteOneQueueLagLine) {
    auto worker = startedReplayWorker();
    for (int i = 0; i < 250; ++i) worker->feedExternalMicSamples(std::vector<float>(160, 0.01f));
    ASSERT_TRUE(worker->performQueueDrain(30.0));
    const auto lines = log.matching("⏱️  [TestWorker] micQueueLag window(100 buffers): max=");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("worst_ever="), std::string::npos);
}

// MARK: - Capture start

TEST_F(BaseMeetingWorkerTest, ReplayStartArmsNoHardwareAndLogsItsReplayLines) {
    auto worker = startedReplayWorker();
    EXPECT_FALSE(worker->hasMicCaptureEngine());
    EXPECT_FALSE(worker->hasSystemAudioCapture());
    EXPECT_TRUE(micDebugFlags.empty());
    EXPECT_TRUE(
        log.anyContains("⏱️  [TestWorker] external audio source — hardware capture NOT armed (replay mode)"));
    EXPECT_TRUE(log.anyContains("⏱️  [TestWorker] startRecordingInfrastructure() DONE (external): "));
    ASSERT_TRUE(worker->recordingStartTime.has_value());
    ASSERT_TRUE(worker->prewarmDiarizerModels.has_value());
    worker->prewarmDiarizerModels->wait();
    EXPECT_EQ(models->diarizerPairLoads.load(), 1);
}

TEST_F(BaseMeetingWorkerTest, AMissingEchoModelFailsTheStartAndTearsItDownButKeepsTheFiles) {
    models->diarizerLoadWaitsForCancel = true;
    auto worker = makeWorker(false);
    try {
        worker->startRecordingInfrastructure();
        FAIL() << "the start should fail";
    } catch (const MeetingWorkerError& error) {
        EXPECT_EQ(error.kind(), MeetingWorkerError::Kind::modelLoadingFailed);
        EXPECT_STREQ(error.what(), "Model loading failed: LocalVQE model file not found after preflight — try again "
                                   "or reopen the app to redownload");
    }
    EXPECT_TRUE(micDebugFlags.empty());  // no engine was ever made
    EXPECT_FALSE(worker->hasProcessingTasks());
    EXPECT_FALSE(worker->prewarmDiarizerModels.has_value());
    ASSERT_TRUE(worker->tempMicWavURL && worker->tempSystemWavURL);
    EXPECT_TRUE(std::filesystem::exists(*worker->tempMicWavURL));
    EXPECT_TRUE(std::filesystem::exists(*worker->tempSystemWavURL));
    EXPECT_EQ(signalNames(), std::vector<std::string>{"model.load.failed"});
    EXPECT_EQ(signals[0].second.at("op"), "preflight");
    EXPECT_EQ(signals[0].second.at("error_type"), "FileMissingPostPreflight");
    // The drain of a torn-down worker has no stream to wait for.
    EXPECT_TRUE(worker->performQueueDrain(1.0));
}

TEST_F(BaseMeetingWorkerTest, AnUnloadableCachedEchoModelIsRemovedSoTheNextStartAsksForANewOne) {
    const auto cached = AppPaths::dataDirectory() / LocalVQEModelLoader::fileName;
    {
        std::ofstream out(cached);
        out << "not a model";
    }
    auto worker = makeWorker();
    EXPECT_THROW(
        {
            try {
                worker->startRecordingInfrastructure();
            } catch (const MeetingWorkerError& error) {
                EXPECT_STREQ(error.what(), "Model loading failed: LocalVQE bridge initialization failed — model file "
                                           "may be corrupted; reopen the app to redownload");
                throw;
            }
        },
        MeetingWorkerError);
    EXPECT_FALSE(std::filesystem::exists(cached));
    EXPECT_TRUE(
        log.anyContains("LocalVQE bridge init failed — removed cached model so the next launch redownloads it"));
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].second.at("error_type"), "BridgeInitFailed");

    auto again = makeWorker();
    try {
        again->startRecordingInfrastructure();
        FAIL();
    } catch (const MeetingWorkerError& error) {
        EXPECT_NE(std::string(error.what()).find("not found after preflight"), std::string::npos);
    }
}

TEST_F(BaseMeetingWorkerTest, ASystemTapThatFailsToStartLeavesNoMicrophoneRunning) {
    ScopedEnv micDebug("QUILLMERE_MIC_DEBUG", "0");
    hardware->addDevice(1, testing::FakeAudioHardware::Device::input("builtin", "Built-in Microphone"));
    hardware->defaultInput = 1;
    node->format = {16000, 1};
    tap->createTapStatus = -1;
    testing::installTinyEchoModel(AppPaths::dataDirectory());
    auto worker = makeWorker(false);
    EXPECT_THROW(worker->startRecordingInfrastructure(), SystemAudioError);
    EXPECT_EQ(micDebugFlags, std::vector<bool>{true});  // present at all means on, even "0"
    EXPECT_FALSE(worker->hasMicCaptureEngine());
    EXPECT_FALSE(node->running.load());
    EXPECT_FALSE(worker->hasSystemAudioCapture());
    EXPECT_FALSE(worker->hasProcessingTasks());
    EXPECT_TRUE(tap->holdsNothing());
}

// MARK: - WAV files

TEST_F(BaseMeetingWorkerTest, TheSessionFolderIsPrivateAndHoldsBothChannelFilesByDefault) {
    auto d = dependencies();
    d.sessionParentDirectory = nullptr;
    auto worker = std::make_shared<BaseMeetingWorker>("TestWorker", "app.quillmere.testworker", true, d);
    worker->createWavFile();
    ASSERT_TRUE(worker->tempMicWavURL && worker->tempSystemWavURL);
    const auto folder = worker->tempMicWavURL->parent_path();
    EXPECT_EQ(folder.parent_path(), PrivateTempDirectory::path());
    const std::string id = folder.filename().string().substr(std::string("quillmere-session-").size());
    EXPECT_EQ(folder.filename().string(), "quillmere-session-" + id);
    EXPECT_EQ(id, Uuid::parse(id)->string());  // canonical upper-case text
    EXPECT_EQ(worker->tempMicWavURL->filename(), "quillmere-mic-" + id + ".wav");
    EXPECT_EQ(worker->tempSystemWavURL->filename(), "quillmere-system-" + id + ".wav");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    worker->cancelRecordingInfrastructure();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(BaseMeetingWorkerTest, WriteFailuresAreCountedAndSurfacedOncePerWorker) {
    auto worker = makeWorker();
    std::vector<std::string> alerts;
    worker->onPersistentAudioWriteFailure = [&](const std::string& text) { alerts.push_back(text); };
    worker->createWavFile();
    // Before anything counts: markers and frameless buffers never reach a file.
    worker->writeMicBufferToFile(bufferOf(0));
    // A buffer the file cannot take (the wrong format) fails its write.
    const auto wrongFormat = bufferOf(100, 48000, 2);
    for (int i = 0; i < 9; ++i) worker->writeSystemBufferToFile(wrongFormat);
    worker->writeQueue().sync([] {});
    EXPECT_TRUE(alerts.empty());
    worker->writeSystemBufferToFile(wrongFormat);
    worker->writeSystemBufferToFile(wrongFormat);
    worker->writeQueue().sync([] {});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].rfind("system: buffer format 2 ch, 48000 Hz", 0), 0u);
    EXPECT_EQ(log.matching("❌ [TestWorker] system WAV writes failing persistently — surfacing to user").size(), 1u);
    EXPECT_TRUE(log.anyContains("[TestWorker] Failed to write system buffer to WAV (consecutive: 11): "));

    // A buffer that cannot be copied counts as a failure too; the latch is shared by both channels.
    auto goodBuffer = bufferOf(100);
    auto intBuffer = std::make_shared<sonwright::PcmBuffer>(
        sonwright::AudioFormat{16000, 1, sonwright::CommonFormat::int16, false}, 100);
    intBuffer->setFrameLength(100);
    for (int i = 0; i < 12; ++i) worker->writeMicBufferToFile(intBuffer);
    worker->writeQueue().sync([] {});
    EXPECT_TRUE(log.anyContains("[TestWorker] Failed to copy mic buffer for WAV write"));
    EXPECT_TRUE(log.anyContains("[TestWorker] Failed to write mic buffer to WAV (consecutive: 10): buffer copy failed "
                                "(pool/allocation or missing channel data)"));
    EXPECT_EQ(alerts.size(), 1u);
    // A success resets the run.
    worker->writeMicBufferToFile(goodBuffer);
    worker->writeMicBufferToFile(intBuffer);
    worker->writeQueue().sync([] {});
    EXPECT_TRUE(log.anyContains("[TestWorker] Failed to write mic buffer to WAV (consecutive: 1): "));
    worker->stopRecordingInfrastructure();
    EXPECT_EQ(testing::readWav(*worker->tempMicWavURL).size(), 100u);
}

TEST_F(BaseMeetingWorkerTest, ADumpFolderThatCannotBeMadeLeavesOnlyTheChannelFiles) {
    auto d = dependencies();
    d.dumpRawMic = true;
    d.dataDirectory = []() -> std::filesystem::path { throw std::runtime_error("no data folder"); };
    auto worker = std::make_shared<BaseMeetingWorker>("TestWorker", "app.quillmere.testworker", true, d);
    worker->createWavFile();
    EXPECT_TRUE(log.anyContains("[TestWorker] raw-mic dump dir creation failed — skipping dump"));
    EXPECT_FALSE(worker->tempRawMicWavURL.has_value());
    EXPECT_FALSE(worker->dumpDirURL.has_value());
    EXPECT_TRUE(std::filesystem::exists(*worker->tempMicWavURL));
}

// MARK: - Drains

TEST_F(BaseMeetingWorkerTest, DrainsConfirmWhenTheConsumersReachTheirMarkers) {
    auto worker = makeWorker();
    EXPECT_TRUE(worker->performQueueDrain(1.0));  // no open stream: true after the barrier
    worker->setupAudioProcessingStreams();
    worker->workerQueue().sync([&] {
        worker->yieldMicBuffer(bufferOf(160));
        worker->yieldSystemBuffer(bufferOf(160));
    });
    EXPECT_TRUE(worker->waitForQueueToDrain(5.0));
    EXPECT_TRUE(worker->waitForQueueToDrain(std::nullopt));
    EXPECT_EQ(worker->drainLedgerForTest(), std::make_tuple(0, 0, false, false));
    // The earlier drains' timers find nothing pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(worker->drainLedgerForTest(), std::make_tuple(0, 0, false, false));
    EXPECT_TRUE(log.anyContains("⏱️  [TestWorker] waitForQueueToDrain: "));
    EXPECT_FALSE(log.anyContains("(UNCONFIRMED)"));
}

TEST_F(BaseMeetingWorkerTest, ANewerDrainSupersedesAnOlderOneWhoseMarkerThenOnlyLowersTheOrphanCount) {
    auto worker = makeWorker();
    worker->setupAudioProcessingStreams();
    worker->holdMic();
    worker->workerQueue().sync([&] { worker->yieldMicBuffer(bufferOf(160)); });
    ASSERT_TRUE(worker->waitForMicAtGate());

    auto first = Task<bool>::run([worker] { return worker->performQueueDrain(std::nullopt); });
    // Wait until the first drain's marker is in the stream.
    while (!std::get<2>(worker->drainLedgerForTest())) std::this_thread::yield();
    auto second = Task<bool>::run([worker] { return worker->performQueueDrain(std::nullopt); });
    EXPECT_FALSE(first.get());
    while (std::get<0>(worker->drainLedgerForTest()) != 1) std::this_thread::yield();
    EXPECT_TRUE(std::get<2>(worker->drainLedgerForTest()));
    worker->releaseMic();
    EXPECT_TRUE(second.get());
    EXPECT_EQ(worker->drainLedgerForTest(), std::make_tuple(0, 0, false, false));
}

TEST_F(BaseMeetingWorkerTest, ABoundedDrainTimesOutAndItsLateMarkerOrAnEvictionSettlesTheOrphanCount) {
    auto worker = makeWorker();
    worker->setupAudioProcessingStreams();
    worker->holdMic();
    worker->workerQueue().sync([&] { worker->yieldMicBuffer(bufferOf(160)); });
    ASSERT_TRUE(worker->waitForMicAtGate());

    EXPECT_FALSE(worker->performQueueDrain(0.05));
    EXPECT_TRUE(
        log.anyContains("⏱️  [TestWorker] waitForQueueToDrain: mic bounded drain timed out (0.1s), proceeding"));
    EXPECT_TRUE(log.anyContains("(UNCONFIRMED)"));
    EXPECT_EQ(std::get<0>(worker->drainLedgerForTest()), 1);
    EXPECT_FALSE(std::get<2>(worker->drainLedgerForTest()));

    // A second drain is pending when the stream evicts the first (orphaned) marker: only the
    // orphan count drops, the second drain stays pending.
    auto second = Task<bool>::run([worker] { return worker->performQueueDrain(std::nullopt); });
    while (!std::get<2>(worker->drainLedgerForTest())) std::this_thread::yield();
    worker->workerQueue().sync([&] {
        for (int k = 0; k < 1999; ++k) worker->yieldMicBuffer(bufferOf(160));
    });
    const auto [micOrphans, systemOrphans, micPending, systemPending] = worker->drainLedgerForTest();
    EXPECT_EQ(micOrphans, 0);
    EXPECT_TRUE(micPending);
    EXPECT_TRUE(log.anyContains("[TestWorker] mic drain marker evicted (orphaned; 0 outstanding)"));
    // The next eviction takes the pending drain's own marker: it answers false.
    worker->workerQueue().sync([&] { worker->yieldMicBuffer(bufferOf(160)); });
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(
        log.anyContains("⚠️ [TestWorker] mic drain marker evicted before the consumer reached it — releasing "
                        "the pending drain unconfirmed"));
    worker->releaseMic();
    EXPECT_TRUE(worker->performQueueDrain(30.0));
}

TEST_F(BaseMeetingWorkerTest, AQueueThatNeverRunsTheBarrierEndsTheWaitAtTheOuterBound) {
    auto worker = makeWorker();
    worker->setupAudioProcessingStreams();
    std::promise<void> gate;
    worker->workerQueue().post([opened = gate.get_future().share()] { opened.wait(); });
    EXPECT_FALSE(worker->waitForQueueToDrain(0.2));
    EXPECT_TRUE(log.anyContains("[TestWorker] waitForQueueToDrain: the audio queue did not respond within 0.9s (inner "
                                "bound 0.2s) — proceeding without a confirmed drain"));
    worker->stopPathDrain("stop()", 0.2);
    EXPECT_TRUE(log.anyContains("⚠️ [TestWorker] stop(): stop-path drain unconfirmed (timeout/eviction/teardown)"));
    ASSERT_EQ(signalNames(), std::vector<std::string>{"asr.stop_drain.unconfirmed"});
    EXPECT_EQ(signals[0].second, (TelemetryService::Properties{{"label", "stop()"}, {"worker", "TestWorker"}}));
    gate.set_value();
    // The abandoned drains end on their own bound; they keep the worker until then.
    for (int i = 0; i < 1000 && worker.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(worker.use_count(), 1);
}

// MARK: - Stop and cancel

TEST_F(BaseMeetingWorkerTest, StopFlushesTheCancellerClosesAndKeepsCompleteFiles) {
    auto worker = startedReplayWorker();
    const auto far = testing::sineWave(300, 0.3, 16000, 16000);
    for (std::size_t at = 0; at < far.size(); at += 320) {
        std::vector<float> block(far.begin() + at, far.begin() + at + 320);
        worker->feedExternalSystemSamples(block);
        worker->feedExternalMicSamples(block);
    }
    worker->stopMicSourceAndFlushAecTail(5.0);
    EXPECT_FALSE(log.anyContains("MicCaptureEngine stopped"));
    const double micSeconds = worker->captureFlowSnapshot().micConsumedSeconds;
    EXPECT_NEAR(micSeconds, 1.0, 0.05);  // the flushed tail is in

    worker->stopRecordingInfrastructure();
    EXPECT_FALSE(log.anyContains("Buffer drops during recording"));
    EXPECT_TRUE(log.anyContains("[TestWorker] WAV files finalized:"));
    EXPECT_EQ(worker->captureFlowSnapshot(), CaptureFlowTotals{});
    EXPECT_FALSE(worker->hasProcessingTasks());
    EXPECT_FALSE(worker->hasEchoCanceller());
    ASSERT_TRUE(worker->tempMicWavURL && worker->tempSystemWavURL);
    const auto system = testing::readWav(*worker->tempSystemWavURL);
    ASSERT_EQ(system.size(), far.size());
    EXPECT_EQ(system[1234], far[1234]);
    EXPECT_NEAR(static_cast<double>(testing::readWav(*worker->tempMicWavURL).size()) / 16000, micSeconds, 0.01);
    // Stop again and cancel-after-stop tolerate what is gone.
    worker->stopRecordingInfrastructure();
}

TEST_F(BaseMeetingWorkerTest, WithoutAPostStopDiarizationTheCallFailsAndLeavesTheWorkerAsItWas) {
    auto worker = startedReplayWorker();
    worker->feedExternalSystemSamples(std::vector<float>(1600, 0.2f));
    worker->stopRecordingInfrastructure();
    ASSERT_TRUE(worker->tempMicWavURL && worker->tempSystemWavURL);
    try {
        worker->processWithDualDiarizationAndSimilarities(*worker->tempMicWavURL, *worker->tempSystemWavURL,
                                                          std::nullopt, std::nullopt, false, false, nullptr, nullptr,
                                                          std::nullopt, std::nullopt, true);
        FAIL() << "diarized without a post-stop diarization";
    } catch (const MeetingWorkerError& error) {
        EXPECT_EQ(error.kind(), MeetingWorkerError::Kind::processingFailed);
        EXPECT_STREQ(error.what(), "Processing failed: no post-stop diarization is installed in this process");
    }
    // The prewarmed models and the recordings are still there for a later attempt.
    EXPECT_TRUE(worker->prewarmDiarizerModels.has_value());
    EXPECT_TRUE(std::filesystem::exists(*worker->tempMicWavURL) && std::filesystem::exists(*worker->tempSystemWavURL));
}

TEST_F(BaseMeetingWorkerTest, StopReportsDropsOfBothChannelsWhenOneShed) {
    auto worker = makeWorker();
    worker->setupAudioProcessingStreams();
    worker->holdMic();
    worker->workerQueue().sync([&] { worker->yieldMicBuffer(bufferOf(160)); });
    ASSERT_TRUE(worker->waitForMicAtGate());
    worker->workerQueue().sync([&] {
        for (int k = 0; k < 2003; ++k) worker->yieldMicBuffer(bufferOf(160));
    });
    worker->releaseMic();
    worker->stopRecordingInfrastructure();
    EXPECT_TRUE(log.anyContains(
        "[TestWorker] Buffer drops during recording: mic=3 buffers/480 frames, system=0 buffers/0 frames"));
    EXPECT_EQ(worker->dropAccountingForTest(), std::make_tuple(0, 0, false, 0, 0, false));
}

TEST_F(BaseMeetingWorkerTest, CancelDeletesTheChannelFilesAndTheSessionFolderButNotTheDebugDump) {
    auto d = dependencies();
    d.dumpRawMic = true;
    testing::installTinyEchoModel(AppPaths::dataDirectory());
    auto worker = std::make_shared<RecordingWorker>("TestWorker", "app.quillmere.testworker", true, d);
    int updates = 0;
    worker->setLevelCallback([&](float, float) { ++updates; });
    worker->startRecordingInfrastructure();
    worker->feedExternalMicSamples(std::vector<float>(1600, 0.1f));
    ASSERT_TRUE(worker->performQueueDrain(30.0));
    const auto folder = worker->tempMicWavURL->parent_path();
    const auto dump = *worker->dumpDirURL;
    ASSERT_TRUE(worker->tempRawMicWavURL.has_value());
    worker->cancelRecordingInfrastructure();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(worker->tempMicWavURL || worker->tempSystemWavURL || worker->recordingStartTime);
    EXPECT_FALSE(worker->prewarmDiarizerModels.has_value());
    EXPECT_TRUE(std::filesystem::exists(dump / "raw-mic.wav"));
    EXPECT_TRUE(worker->tempRawMicWavURL.has_value());
    EXPECT_EQ(testing::readWav(dump / "raw-mic.wav").size(), 1600u);
    EXPECT_FALSE(worker->audioLevels().snapshot().callback);
}

TEST_F(BaseMeetingWorkerTest, CancelAnswersAPendingDrainFalseAndCancelsItsConsumers) {
    auto worker = makeWorker();
    worker->setupAudioProcessingStreams();
    worker->holdMic();
    worker->workerQueue().sync([&] { worker->yieldMicBuffer(bufferOf(160)); });
    ASSERT_TRUE(worker->waitForMicAtGate());
    auto pending = Task<bool>::run([worker] { return worker->performQueueDrain(std::nullopt); });
    while (!std::get<2>(worker->drainLedgerForTest())) std::this_thread::yield();
    auto cancel = Task<void>::run([worker] { worker->cancelRecordingInfrastructure(); });
    EXPECT_FALSE(pending.get());
    worker->releaseMic();
    cancel.get();
    EXPECT_FALSE(worker->hasProcessingTasks());
    EXPECT_EQ(worker->drainLedgerForTest(), std::make_tuple(0, 0, false, false));
}

TEST_F(BaseMeetingWorkerTest, CancelWithoutAMicrophoneFileDeletesOnlyTheSystemFile) {
    auto worker = makeWorker();
    worker->createWavFile();
    const auto folder = worker->tempMicWavURL->parent_path();
    worker->tempMicWavURL.reset();
    worker->cancelRecordingInfrastructure();
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // the mic file stays
}

}  // namespace
}  // namespace quillmere
