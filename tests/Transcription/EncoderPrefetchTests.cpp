#include "Core/Task.hpp"
#include "Transcription/ProvisioningFixture.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillmere {
namespace {

using testing::Precision;
using testing::ProvisioningFixture;

TEST(BackgroundWorkTest, TheFirstBlockingReasonIsReported) {
    struct Inputs {
        bool connected = true, expensive = false, constrained = false;
        std::optional<std::int64_t> free = std::int64_t{1} << 40;
        std::optional<std::string> meeting;
        bool voice = false;
        int postStop = 0;
        bool pressure = false;
    };
    const auto signalsOf = [](const Inputs& in) {
        ModelsManager::BackgroundWorkSignals s;
        s.isConnected = [in] { return in.connected; };
        s.isExpensive = [in] { return in.expensive; };
        s.isConstrained = [in] { return in.constrained; };
        s.freeBytes = [in] { return in.free; };
        s.meetingActivity = [in] { return in.meeting; };
        s.voiceInputActive = [in] { return in.voice; };
        s.postStopProcessing = [in] { return in.postStop; };
        s.memoryPressure = [in] { return in.pressure; };
        return s;
    };
    const std::int64_t mib1500 = 1500ll * 1048576;
    const struct {
        const char* name;
        std::function<void(Inputs&)> set;
        bool needsNetwork;
        std::optional<std::string> reason;
    } cases[] = {
        {"idle", [](Inputs&) {}, true, std::nullopt},
        {"offline", [](Inputs& in) { in.connected = false; }, true, "offline"},
        {"offline does not matter without network", [](Inputs& in) { in.connected = false; }, false, std::nullopt},
        {"hotspot before data saving", [](Inputs& in) { in.expensive = in.constrained = true; }, true,
         "expensive network (hotspot)"},
        {"data saving", [](Inputs& in) { in.constrained = true; }, true, "Low Data Mode"},
        {"offline before low disk",
         [&](Inputs& in) {
             in.connected = false;
             in.free = mib1500;
         },
         true, "offline"},
        {"low disk",
         [&](Inputs& in) {
             in.connected = false;
             in.free = mib1500;
         },
         false, "low disk (1500 MB free)"},
        {"just under 2 GiB", [](Inputs& in) { in.free = 2147483647; }, false, "low disk (2047 MB free)"},
        {"2 GiB is enough", [](Inputs& in) { in.free = 2147483648; }, false, std::nullopt},
        {"unreadable volume", [](Inputs& in) { in.free.reset(); }, false, "free-disk query failed"},
        {"meeting", [](Inputs& in) { in.meeting = "recording"; }, false, "meeting recording"},
        {"voice input", [](Inputs& in) { in.voice = true; }, false, "voice input active"},
        {"post-stop processing", [](Inputs& in) { in.postStop = 1; }, false, "post-stop meeting processing"},
        {"memory pressure", [](Inputs& in) { in.pressure = true; }, false, "memory pressure"},
    };
    for (const auto& c : cases) {
        Inputs in;
        c.set(in);
        EXPECT_EQ(ModelsManager::backgroundModelWorkBlockedReason(c.needsNetwork, signalsOf(in)), c.reason) << c.name;
    }
    EXPECT_EQ(ModelsManager::meetingActivity(MeetingRecordingState::idle()), std::nullopt);
    EXPECT_EQ(ModelsManager::meetingActivity(MeetingRecordingState::stopping()), "stopping");
    EXPECT_EQ(ModelsManager::meetingActivity(MeetingRecordingState::error("tap lost")), "error(\"tap lost\")");
}

class EncoderPrefetchTest : public ProvisioningFixture {
protected:
    Task<bool> prefetch() {
        return Task<bool>::run([this] { return manager().prefetchTargetEncoderNow(); });
    }
    // Answers the run's main-thread checks until it sleeps `count` times in all, then moves on.
    void deferralsUntil(std::uint64_t count) {
        ASSERT_TRUE(main.runUntil([&] { return clock->registrations() >= count; }, 60.0));
        clock->advance(600.0);
    }
    bool finish(Task<bool>& run) {
        EXPECT_TRUE(main.runUntil([&] { return run.isReady(); }, 60.0));
        return run.get();
    }
};

TEST_F(EncoderPrefetchTest, AlreadyReadyNeedsNoWindowAndNoDownload) {
    targetReady = true;
    EXPECT_TRUE(manager().prefetchTargetEncoderNow());
    EXPECT_TRUE(recorded().empty());
}

TEST_F(EncoderPrefetchTest, OfflineForTheWholeBudgetGivesUpAfterTwentyFourDeferrals) {
    connected = false;
    auto run = prefetch();
    for (std::uint64_t k = 1; k <= 24; ++k) deferralsUntil(k);
    EXPECT_FALSE(finish(run));
    const auto deferred = log.matching("\u23F1\uFE0F  [encoderPrefetch] download deferred (offline), wait ");
    ASSERT_EQ(deferred.size(), 24u);
    EXPECT_NE(deferred.front().find("wait 1/24"), std::string::npos);
    EXPECT_NE(deferred.back().find("wait 24/24"), std::string::npos);
    EXPECT_TRUE(log.anyContains(
        "INFO|models|encoder prefetch: no idle window for the download this session, the next launch retries"));
    EXPECT_TRUE(recorded().empty());
}

TEST_F(EncoderPrefetchTest, BothWindowsShareOneBudgetThenTheVerifiedEncoderIsRecordedReady) {
    connected = false;
    // A meeting starts while the encoder downloads.
    afterDownload = [this] { main.post([this] { meeting = "recording"; }); };
    auto run = prefetch();
    deferralsUntil(1);
    deferralsUntil(2);
    connected = true;
    deferralsUntil(3);  // the download ran; the verification waits for the meeting
    meeting.reset();
    EXPECT_TRUE(finish(run));
    EXPECT_TRUE(log.anyContains("verification deferred (meeting recording), wait 3/24"));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"retry 3 5000 60000 ASREncoder.prefetch", "download int8-v2",
                                                    "verify Encoder_v2.mlmodelc", "mark ready"}));
    EXPECT_TRUE(log.anyContains("INFO|models|\u2B07\uFE0F Prefetched int8-v2 encoder in "));
    EXPECT_TRUE(log.anyContains("s; it loads on the next launch"));
}

TEST_F(EncoderPrefetchTest, AFailedDownloadRemovesThePartialEncoderAndCountsNoDiscard) {
    downloadError = std::make_exception_ptr(std::runtime_error("bad server response"));
    auto run = prefetch();
    EXPECT_FALSE(finish(run));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"retry 3 5000 60000 ASREncoder.prefetch", "download int8-v2",
                                                    "remove partial target"}));
    EXPECT_TRUE(
        log.anyContains("WARNING|models|encoder prefetch failed, the next launch retries: bad server response"));
}

TEST_F(EncoderPrefetchTest, AnEncoderThatDoesNotLoadCountsADiscard) {
    verifyError = std::make_exception_ptr(std::runtime_error("compilation failed"));
    auto run = prefetch();
    EXPECT_FALSE(finish(run));
    EXPECT_EQ(recorded().back(), "verification failure");
    EXPECT_TRUE(
        log.anyContains("encoder prefetch: Encoder_v2.mlmodelc downloaded but failed to load: compilation failed"));
}

TEST_F(EncoderPrefetchTest, ALoadSchedulesOneRunPerProcess) {
    std::atomic<int> readinessChecks{0};
    dependencies_.encoderSelection.targetReady = [&] {
        ++readinessChecks;
        return true;
    };
    prefetchWanted = true;
    rebuild();
    (void)manager().getAsrModels();
    clock->awaitRegistrations(1);  // the run waits its 120 s
    clock->advance(120.0);
    testing::eventually([&] { return readinessChecks.load() == 1; });
    manager().scheduleEncoderPrefetchIfNeeded();
    manager_.reset();  // waits for any run it started
    EXPECT_EQ(readinessChecks.load(), 1);
}

TEST_F(EncoderPrefetchTest, AManagerGoingAwayEndsARunThatWaitsForTheMainThread) {
    prefetchWanted = true;
    (void)manager().getAsrModels();
    clock->awaitRegistrations(1);
    clock->advance(120.0);  // the run now asks the main thread, which this test never drains
    manager_.reset();
    EXPECT_FALSE(log.anyContains("Prefetched"));
}

}  // namespace
}  // namespace quillmere
