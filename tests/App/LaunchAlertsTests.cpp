#include "App/LaunchAlerts.hpp"

#include "Core/MainQueue.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

struct ScriptedAlerts : AlertPresenter {
    int answer = -1;
    std::vector<AlertRequest> shown;
    int present(const AlertRequest& request) override {
        shown.push_back(request);
        return answer;
    }
};

class LaunchAlertsTest : public ::testing::Test {
protected:
    ScriptedAlerts alerts;
    bool onboarded = true;
    bool ready = false;
    std::vector<std::string> failures;
    int retries = 0;
    bool hasRecoverable = true;
    std::vector<std::string> calls;
    std::shared_ptr<LaunchAlerts> launch = std::make_shared<LaunchAlerts>(LaunchAlerts::Dependencies{
        &alerts, [this] { return onboarded; }, [this] { return ready; }, [this] { return failures; },
        [this] { ++retries; },
        [this](const Uuid&) {
            calls.push_back("queue");
            return hasRecoverable;
        },
        [this](const std::optional<Uuid>& m) { calls.push_back(m ? "show meeting" : "show list"); },
        [this](const std::filesystem::path& p) { calls.push_back("reveal " + p.string()); },
        [](const Instant&) { return std::string("March 4, 2025 at 6:06 AM"); }});
};

TEST_F(LaunchAlertsTest, WarmupAlertTextAndConditions) {
    const auto request = LaunchAlerts::optionalWarmupFailureAlert({"Echo cancellation", "Speaker labels"});
    EXPECT_EQ(request.informativeText,
              "The following components failed to load \u2014 meetings will record but with reduced quality:\n\n"
              "\u2022 Echo cancellation\n\u2022 Speaker labels\n\n"
              "This usually means a network issue at first launch. Retry now or dismiss to continue with reduced "
              "quality.");
    EXPECT_EQ(request.buttons, (std::vector<std::string>{"Retry", "Dismiss"}));

    failures = {"Echo cancellation"};
    EXPECT_FALSE(launch->attemptOptionalWarmupAlert()) << "models still loading";
    ready = true;
    onboarded = false;
    EXPECT_FALSE(launch->attemptOptionalWarmupAlert()) << "onboarding reopened";
    onboarded = true;
    alerts.answer = 0;
    EXPECT_TRUE(launch->attemptOptionalWarmupAlert());
    EXPECT_EQ(retries, 1);
    failures.clear();
    EXPECT_FALSE(launch->attemptOptionalWarmupAlert());
    EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(LaunchAlertsTest, SecondChanceComesAfterTheFirstFails) {
    failures = {"Voice activity"};
    launch->scheduleOptionalWarmupFailureAlert(0.0, 0.01);
    MainQueue::shared().drain();
    EXPECT_TRUE(alerts.shown.empty()) << "not ready at the first attempt";
    ready = true;
    ASSERT_TRUE(MainQueue::shared().runUntil([&] { return !alerts.shown.empty(); }, 5));
    EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(LaunchAlertsTest, InterruptedRecordingAlertAndItsButtons) {
    const ActiveMeetingRecoveryResult recovery{Uuid::random(), "Ada's sync", Instant{0},
                                               "/data/InterruptedRecordings/X", 2};
    const auto request = LaunchAlerts::interruptedRecordingAlert(recovery, "March 4, 2025 at 6:06 AM");
    EXPECT_EQ(request.messageText, "Recording recovered");
    EXPECT_EQ(request.informativeText,
              "'Ada's sync' (March 4, 2025 at 6:06 AM) was interrupted, but its audio was saved. Transcribe it now to "
              "get the meeting back, or find the audio files in your file manager. Recovered recordings are kept for "
              "14 days.");
    EXPECT_EQ(request.buttons, (std::vector<std::string>{"Transcribe Now", "Show in Files", "Not Now"}));

    struct Case {
        int answer;
        bool recoverable;
        std::vector<std::string> calls;
    };
    for (const auto& c : std::vector<Case>{{0, true, {"queue", "show meeting"}},
                                           {0, false, {"queue", "show list"}},
                                           {1, true, {"reveal /data/InterruptedRecordings/X"}},
                                           {2, true, {}},
                                           {-1, true, {}}}) {
        calls.clear();
        alerts.answer = c.answer;
        hasRecoverable = c.recoverable;
        launch->presentInterruptedRecordingAlert(recovery);
        EXPECT_EQ(calls, c.calls) << c.answer << c.recoverable;
    }
}

}  // namespace
}  // namespace quillmere
