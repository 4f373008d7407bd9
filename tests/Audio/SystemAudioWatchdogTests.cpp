#include "Audio/SystemAudioCapture.hpp"

#include "Audio/FakeAudioHardware.hpp"
#include "Audio/FakeProcessTap.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace quillmere {
namespace {

using testing::FakeAudioHardware;

constexpr audio::ObjectId speakers = 40;
constexpr audio::ObjectId headphones = 41;

class SystemAudioWatchdogTest : public testing::XdgSandboxTest {
protected:
    SystemAudioWatchdogTest() {
        hardware->addDevice(speakers, FakeAudioHardware::Device::output("speakers", "Speakers"));
        hardware->addDevice(headphones, FakeAudioHardware::Device::output("headphones", "Headphones"));
        hardware->defaultOutput = speakers;
        capture.onConfirmedDropout = [this](double holeMs, const std::string& snapshot) {
            dropouts.emplace_back(holeMs, snapshot);
        };
    }
    ~SystemAudioWatchdogTest() override { capture.stop(); }

    void start() { capture.start(nullptr); }
    void audible() { tap->deliverInterleaved(std::vector<float>(960, 0.2f), 2); }
    void silent() { tap->deliverInterleaved(std::vector<float>(960, 0.0f), 2); }
    // Moves the clock and runs one tick at the new time (the timer's own ticks change nothing more).
    void tickAfter(double seconds) {
        clock->advance(seconds);
        capture.watchdogQueue().sync([&] { capture.pollCadence(); });
    }
    // Another process runs an output stream, or not.
    void otherPlayer(bool playing) {
        hardware->processOrder = {1};
        hardware->processTable[1] = FakeAudioHardware::Process{0u, playing ? 1u : 0u, 4242, "player"};
    }
    std::string dropoutLog() const {
        std::ifstream in(dataHome() / "quillmere" / "system-tap-dropouts.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::shared_ptr<testing::FakeProcessTap> tap = std::make_shared<testing::FakeProcessTap>();
    std::shared_ptr<FakeAudioHardware> hardware = std::make_shared<FakeAudioHardware>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    testing::CapturedLog log;
    SystemAudioCapture capture{SystemAudioCapture::Configuration{16000, 1}, tap, hardware, clock};
    std::vector<std::pair<double, std::string>> dropouts;
};

TEST_F(SystemAudioWatchdogTest, SilenceFromTheStartNeverOpensAStall) {
    start();
    silent();
    tickAfter(2.0);
    capture.stop();
    EXPECT_FALSE(log.anyContains("suspected stall"));
    EXPECT_TRUE(log.anyContains("INFO|audio|🔬 [SystemAudioCapture] cadence summary: no tap stalls detected"));
}

TEST_F(SystemAudioWatchdogTest, AStallOpensAtExactlySixHundredMilliseconds) {
    start();
    audible();
    tickAfter(0.599999999);
    EXPECT_FALSE(log.anyContains("suspected stall"));
    tickAfter(0.000000001);
    EXPECT_EQ(log.matching("suspected stall — system delivery went silent (IO-BLOCK STOPPED (no callbacks for 600ms))")
                  .size(),
              1u);
}

TEST_F(SystemAudioWatchdogTest, CallbacksWithZerosAreSilentBuffersNotAStoppedDevice) {
    start();
    audible();
    for (int i = 0; i < 4; ++i) {
        clock->advance(0.2);
        silent();
    }
    capture.watchdogQueue().sync([&] { capture.pollCadence(); });
    EXPECT_TRUE(log.anyContains("(SILENT BUFFERS (callbacks firing on schedule, all-zeros audio))"));
}

TEST_F(SystemAudioWatchdogTest, AHoleWhileAnotherProcessPlaysIsAConfirmedDropout) {
    otherPlayer(true);
    start();
    audible();
    tickAfter(0.7);  // opens the stall and probes
    tickAfter(1.0);
    audible();  // real audio again, 1.7 s after the last
    tickAfter(0.1);
    ASSERT_EQ(dropouts.size(), 1u);
    EXPECT_EQ(dropouts[0].first, 1700.0);
    EXPECT_TRUE(dropouts[0].second.starts_with("mode=IO-BLOCK STOPPED (no callbacks for 700ms) aggDevice=22 running=1 "
                                               "nominalRate=48000 defaultOutputDevice=40(Speakers) thermalState="));
    EXPECT_TRUE(dropouts[0].second.ends_with(" [no output switch this session]"));
    EXPECT_EQ(log.matching("TAP DROPOUT CONFIRMED — ~1700ms of system audio LOST").size(), 1u);
    const auto record = dropoutLog();
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1);
    EXPECT_NE(record.find("Z\tholeMs=1700\tmode=IO-BLOCK STOPPED"), std::string::npos);
    capture.stop();
    EXPECT_TRUE(log.anyContains("WARNING|audio|🔬 [SystemAudioCapture] cadence summary: 1 CONFIRMED tap dropout(s), "
                                "~1700ms total system audio lost"));
}

TEST_F(SystemAudioWatchdogTest, AProbeThatFindsNoOtherPlayerMakesTheHoleBenign) {
    otherPlayer(false);
    start();
    audible();
    tickAfter(0.7);
    otherPlayer(true);  // later probes would say otherwise, but none runs any more
    const int probes = hardware->processQueries;
    tickAfter(1.5);
    EXPECT_EQ(hardware->processQueries, probes);
    audible();
    tickAfter(0.1);
    EXPECT_TRUE(dropouts.empty());
    EXPECT_TRUE(log.anyContains("silence explained, NOT a dropout — ~2200ms with no other process running an output "
                                "stream"));
    audible();
    tickAfter(0.7);  // a second stall, still open at stop
    capture.stop();
    EXPECT_TRUE(log.anyContains("INFO|audio|🔬 [SystemAudioCapture] cadence summary: no confirmed dropouts; 1 suspected "
                                "stall(s) never resumed (likely benign content-end silence — system stopped playing "
                                "before recording ended); 1 silence(s) explained by nothing playing (not dropouts)"));
    EXPECT_TRUE(dropoutLog().empty());
}

TEST_F(SystemAudioWatchdogTest, ProbesRunAtMostOnceASecondDuringAStall) {
    otherPlayer(true);
    start();
    capture.watchdogQueue().sync([] {});  // the warm-up probe
    const int before = hardware->processQueries;
    audible();
    tickAfter(0.7);
    tickAfter(0.5);
    tickAfter(0.4);
    EXPECT_EQ(hardware->processQueries - before, 1);
    tickAfter(0.1);
    EXPECT_EQ(hardware->processQueries - before, 2);
}

TEST_F(SystemAudioWatchdogTest, OutputSwitchesOnlyChangeTheSnapshot) {
    otherPlayer(true);
    start();
    hardware->defaultOutput = headphones;
    hardware->fire(audio::SystemProperty::defaultOutputDevice);
    capture.watchdogQueue().sync([] {});
    EXPECT_TRUE(log.anyContains("🔬 [SystemAudioCapture] default output device changed → Headphones"));
    audible();
    tickAfter(1.25);
    audible();
    tickAfter(0.1);
    ASSERT_EQ(dropouts.size(), 1u);
    EXPECT_NE(dropouts[0].second.find(" defaultOutputDevice=41(Headphones) "), std::string::npos);
    EXPECT_TRUE(dropouts[0].second.ends_with(" [1250ms since last output switch → Headphones]"));
    EXPECT_EQ(tap->calls.size(), 5u);  // nothing rebuilt
    capture.stop();
    EXPECT_EQ(hardware->listenerCount(), 0u);
}

TEST_F(SystemAudioWatchdogTest, WithoutTheListenerSnapshotsSayNoSwitch) {
    hardware->addListenerStatus = 7;
    otherPlayer(true);
    start();
    EXPECT_TRUE(log.anyContains("🔬 [SystemAudioCapture] could not subscribe to output-device changes (status 7)"));
    audible();
    tickAfter(0.7);
    audible();
    tickAfter(0.1);
    ASSERT_EQ(dropouts.size(), 1u);
    EXPECT_TRUE(dropouts[0].second.ends_with("[no output switch this session]"));
}

}  // namespace
}  // namespace quillmere
