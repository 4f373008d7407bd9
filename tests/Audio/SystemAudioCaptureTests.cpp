#include "Audio/SystemAudioCapture.hpp"

#include "Audio/FakeAudioHardware.hpp"
#include "Audio/FakeProcessTap.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

using audio::AudioBufferListView;
using audio::StreamDescription;
using testing::CapturedLog;
using testing::FakeProcessTap;

struct Received {
    std::vector<std::shared_ptr<sonwright::PcmBuffer>> buffers;
    SystemAudioCapture::Callback callback() {
        return [this](std::shared_ptr<sonwright::PcmBuffer> buffer, double) { buffers.push_back(std::move(buffer)); };
    }
};

class SystemAudioCaptureTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeProcessTap> tap = std::make_shared<FakeProcessTap>();
    CapturedLog log;
    std::unique_ptr<SystemAudioCapture> makeCapture() {
        return std::make_unique<SystemAudioCapture>(SystemAudioCapture::Configuration{16000, 1}, tap,
                                                    std::make_shared<testing::FakeAudioHardware>(),
                                                    std::make_shared<ManualClock>());
    }
};

TEST_F(SystemAudioCaptureTest, StartsInOrderAndTearsDownInReverseOnce) {
    auto capture = makeCapture();
    Received received;
    capture->start(received.callback());
    EXPECT_TRUE(capture->isCapturing());
    EXPECT_EQ(tap->calls, (std::vector<std::string>{"createProcessTap", "tapFormat", "createAggregateDevice",
                                                    "createIOProc", "startDevice"}));
    ASSERT_EQ(tap->taps.size(), 1u);
    EXPECT_TRUE(tap->taps[0].stereoGlobal);
    EXPECT_TRUE(tap->taps[0].excludedProcesses.empty());
    EXPECT_EQ(tap->taps[0].muteBehavior, 0);
    ASSERT_EQ(tap->aggregates.size(), 1u);
    EXPECT_EQ(tap->aggregates[0].name, "Quillmere System Audio Tap");
    EXPECT_EQ(tap->aggregates[0].tapUIDs, std::vector<std::string>{tap->taps[0].uuid});
    EXPECT_TRUE(tap->aggregates[0].isPrivate);

    Received second;
    capture->start(second.callback());
    EXPECT_TRUE(log.anyContains("WARNING|audio|System audio capture already running"));
    tap->deliverInterleaved(std::vector<float>(8, 0.5f), 2);
    EXPECT_EQ(received.buffers.size(), 1u);
    EXPECT_TRUE(second.buffers.empty());

    tap->calls.clear();
    capture->stop();
    EXPECT_EQ(tap->calls,
              (std::vector<std::string>{"stopDevice", "destroyIOProc", "destroyAggregateDevice", "destroyProcessTap"}));
    EXPECT_TRUE(tap->holdsNothing());
    EXPECT_TRUE(log.anyContains("✅ System audio capture stopped"));

    const auto lines = log.lines().size();
    capture->stop();
    EXPECT_EQ(log.lines().size(), lines);
    EXPECT_TRUE(tap->calls.size() == 4u);
}

TEST_F(SystemAudioCaptureTest, EachStartUsesANewAggregateDeviceUID) {
    auto capture = makeCapture();
    capture->start(nullptr);
    capture->stop();
    capture->start(nullptr);
    capture->stop();
    ASSERT_EQ(tap->aggregates.size(), 2u);
    for (const auto& aggregate : tap->aggregates) {
        EXPECT_TRUE(aggregate.uid.starts_with("app.quillmere.tap.")) << aggregate.uid;
        EXPECT_NE(aggregate.uid, "app.quillmere.tap." + tap->taps[0].uuid);
    }
    EXPECT_NE(tap->aggregates[0].uid, tap->aggregates[1].uid);
}

TEST_F(SystemAudioCaptureTest, FailedStepsThrowTheirErrorAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(FakeProcessTap&)> arrange;
        SystemAudioError::Kind kind;
        std::string message;
    };
    StreamDescription int16 = StreamDescription::float32(48000, 2);
    int16.formatFlags = StreamDescription::flagIsSignedInteger | StreamDescription::flagIsPacked;
    int16.bitsPerChannel = 16;
    StreamDescription bigEndian = StreamDescription::float32(48000, 2);
    bigEndian.formatFlags |= StreamDescription::flagIsBigEndian;
    const std::vector<Case> cases = {
        {"tap", [](FakeProcessTap& t) { t.createTapStatus = -50; }, SystemAudioError::Kind::failedToCreateTap,
         "Failed to create PulseAudio tap (status: -50)"},
        {"format", [](FakeProcessTap& t) { t.formatStatus = 7; }, SystemAudioError::Kind::failedToGetFormat,
         "Failed to get audio format from tap (status: 7)"},
        {"int16", [&](FakeProcessTap& t) { t.format = int16; }, SystemAudioError::Kind::invalidAudioFormat,
         "Invalid audio format"},
        {"big-endian", [&](FakeProcessTap& t) { t.format = bigEndian; }, SystemAudioError::Kind::invalidAudioFormat,
         "Invalid audio format"},
        {"aggregate", [](FakeProcessTap& t) { t.aggregateStatus = 3; },
         SystemAudioError::Kind::failedToCreateAggregateDevice, "Failed to create aggregate audio device (status: 3)"},
        {"proc without id", [](FakeProcessTap& t) { t.procWithoutId = true; },
         SystemAudioError::Kind::failedToInstallCallback, "Failed to install audio callback (status: 0)"},
        {"start", [](FakeProcessTap& t) { t.startStatus = 9; }, SystemAudioError::Kind::failedToStartDevice,
         "Failed to start audio device (status: 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tap = std::make_shared<FakeProcessTap>();
        c.arrange(*tap);
        auto capture = makeCapture();
        try {
            capture->start(nullptr);
            ADD_FAILURE() << "start succeeded";
        } catch (const SystemAudioError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_FALSE(capture->isCapturing());
        EXPECT_TRUE(tap->holdsNothing());
        EXPECT_TRUE(log.anyContains("⚠️ System audio capture start failed (" + c.message +
                                    ") — unwinding partial resources"));
    }
    EXPECT_EQ(log.matching("System tap returned a non-Float32 format — formatID='lpcm' flags=0xc bits=16 "
                           "channels=2 rate=48000, commonFormat=3 — refusing to capture")
                  .size(),
              1u);
    EXPECT_EQ(log.matching("flags=0xb bits=32 channels=2 rate=48000, commonFormat=1").size(), 1u);
}

TEST_F(SystemAudioCaptureTest, ConvertsEachBufferListLayout) {
    StreamDescription planar = StreamDescription::float32(48000, 2);
    planar.formatFlags |= StreamDescription::flagIsNonInterleaved;
    tap->format = planar;
    auto capture = makeCapture();
    Received received;
    capture->start(received.callback());

    // Two buffers: channel c from buffer c, the shorter one padded with zeros.
    const std::vector<float> left{1, 2, 3, 4}, right{5, 6};
    AudioBufferListView two;
    two.buffers = {{1, 16, left.data()}, {1, 8, right.data()}};
    tap->deliver(two);
    ASSERT_EQ(received.buffers.size(), 1u);
    const auto& b = *received.buffers[0];
    EXPECT_EQ(b.frameLength(), 4u);
    EXPECT_EQ(b.frameCapacity(), 4u);
    EXPECT_EQ(b.sample(0, 3), 4.0f);
    EXPECT_EQ(b.sample(1, 1), 6.0f);
    EXPECT_EQ(b.sample(1, 2), 0.0f);
    EXPECT_EQ(b.sample(1, 3), 0.0f);

    // One buffer for two separate channels: nothing, and the error only once per object.
    AudioBufferListView one;
    one.buffers = {{2, 16, left.data()}};
    tap->deliver(one);
    tap->deliver(one);
    EXPECT_EQ(received.buffers.size(), 1u);
    EXPECT_EQ(log.matching("delivered ONE buffer for a 2-channel non-interleaved format").size(), 1u);

    // An empty first buffer delivers nothing.
    AudioBufferListView empty;
    empty.buffers = {{1, 0, left.data()}, {1, 8, right.data()}};
    tap->deliver(empty);
    EXPECT_EQ(received.buffers.size(), 1u);
    capture->stop();

    // Three format channels from two buffers: the third is silent.
    tap = std::make_shared<FakeProcessTap>();
    StreamDescription three = StreamDescription::float32(48000, 3);
    three.formatFlags |= StreamDescription::flagIsNonInterleaved;
    tap->format = three;
    auto second = makeCapture();
    Received more;
    second->start(more.callback());
    tap->deliver(two);
    ASSERT_EQ(more.buffers.size(), 1u);
    EXPECT_EQ(more.buffers[0]->channelCount(), 3);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(more.buffers[0]->sample(2, i), 0.0f);
    EXPECT_EQ(log.matching("multi-buffer AudioBufferList (mNumberBuffers=2, interleaved=false)").size(), 2u);
}

TEST_F(SystemAudioCaptureTest, InterleavedBuffersKeepTheirSamplesAndNonFiniteOnesAreZeroed) {
    auto capture = makeCapture();
    Received received;
    capture->start(received.callback());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    tap->deliverInterleaved({0.1f, -0.2f, nan, 0.4f}, 2);
    tap->deliverInterleaved({std::numeric_limits<float>::infinity(), 0.0f, nan, nan}, 2);
    ASSERT_EQ(received.buffers.size(), 2u);
    EXPECT_EQ(received.buffers[0]->frameLength(), 2u);
    EXPECT_EQ(received.buffers[0]->sample(1, 0), -0.2f);
    EXPECT_EQ(received.buffers[0]->sample(0, 1), 0.0f);
    EXPECT_EQ(received.buffers[0]->sample(1, 1), 0.4f);
    EXPECT_EQ(log.matching("non-finite (NaN/Inf) samples from the system tap — zeroed 1 sample(s)").size(), 1u);
    EXPECT_EQ(log.matching("non-finite (NaN/Inf) samples from the system tap").size(), 1u);
    capture->stop();
    EXPECT_TRUE(log.anyContains("non-finite sample guard fired on 2 buffer(s), 4 sample(s) zeroed this session"));

    // The next start counts afresh.
    capture->start(received.callback());
    capture->stop();
    EXPECT_EQ(log.matching("non-finite sample guard fired").size(), 1u);
}

TEST_F(SystemAudioCaptureTest, TeardownFailuresAreLoggedAndIdentifiersStillCleared) {
    tap->stopStatus = 1;
    tap->destroyTapStatus = 2;
    auto capture = makeCapture();
    capture->start(nullptr);
    capture->stop();
    EXPECT_TRUE(log.anyContains("⚠️ AudioDeviceStop failed (status 1)"));
    EXPECT_TRUE(log.anyContains("⚠️ AudioHardwareDestroyProcessTap failed (status 2)"));
    EXPECT_FALSE(capture->isCapturing());
    const auto lines = log.lines().size();
    capture.reset();  // nothing left to release: no deinit line
    EXPECT_EQ(log.lines().size(), lines);
}

TEST(SystemAudioCaptureFormat, DescribesFourCharCodesAndFlags) {
    StreamDescription d = StreamDescription::float32(44100.4, 2);
    EXPECT_EQ(SystemAudioCapture::describeFormat(d), "formatID='lpcm' flags=0x9 bits=32 channels=2 rate=44100");
    d.formatId = 0x01617063;  // an unprintable first byte is skipped
    EXPECT_EQ(SystemAudioCapture::describeFormat(d), "formatID='apc' flags=0x9 bits=32 channels=2 rate=44100");
}

}  // namespace
}  // namespace quillmere
