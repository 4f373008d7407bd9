#include "App/TerminationController.hpp"

#include "Core/MainQueue.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "System/AlertPresenter.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quillmere {
namespace {

using Reply = TerminationController::TerminateReply;

struct FakeMeetings : MeetingRecorderPort {
    MeetingRecordingState current = MeetingRecordingState::idle();
    bool activity = false;
    std::vector<std::string> calls;
    MeetingRecordingState state() const override { return current; }
    bool hasMeetingActivity() const override { return activity; }
    std::set<std::string> recoveryImportInFlightMeetingIds() const override { return {}; }
    void stopMeeting(std::function<void()> done) override {
        calls.push_back("stop");
        current = MeetingRecordingState::idle();  // saved; processing continues while `activity`
        MainQueue::shared().post(std::move(done));
    }
    void cancelMeeting(std::function<void()> done) override {
        calls.push_back("cancel");
        current = MeetingRecordingState::idle();
        MainQueue::shared().post(std::move(done));
    }
    void cancelRemoteMediaFetchesForTermination() override { calls.push_back("cancelFetches"); }
};

struct FakeDictation : DictationPort {
    RecordingState current = RecordingState::idle;
    std::vector<std::string> calls;
    RecordingState recordingState() const override { return current; }
    void cancelTranscription() override { calls.push_back("cancelTranscription"); }
    void flushPendingClipboardRestore() override { calls.push_back("flushClipboard"); }
};

struct ScriptedAlerts : AlertPresenter {
    int answer = -1;
    std::vector<std::string> shown;
    int present(const AlertRequest& request) override {
        shown.push_back(request.messageText);
        return answer;
    }
};

class TerminationTest : public ::testing::Test {
protected:
    FakeMeetings meetings;
    FakeDictation dictation;
    ScriptedAlerts alerts;
    int replies = 0;
    double clock = 1000;
    std::shared_ptr<TerminationController> controller =
        std::make_shared<TerminationController>(TerminationController::Dependencies{
            &meetings, &dictation, &alerts, [this](bool ok) { replies += ok; }, [this] { return clock; }});

    void waitForReply() {
        ASSERT_TRUE(MainQueue::shared().runUntil([&] { return replies > 0; }, 10));
    }
};

TEST_F(TerminationTest, DecisionTable) {
    using S = MeetingRecordingState;
    struct Case {
        const char* name;
        S meeting;
        RecordingState dictation;
        bool activity;
        int answer;
        Reply expected;
        std::vector<std::string> prompts;
    };
    const std::vector<Case> cases = {
        {"nothing running", S::idle(), RecordingState::idle, false, -1, Reply::terminateNow, {}},
        {"recording, cancel",
         S::recording(),
         RecordingState::idle,
         false,
         1,
         Reply::terminateCancel,
         {"Meeting recording in progress"}},
        {"recording, prompt closed",
         S::starting(),
         RecordingState::recording,
         false,
         -1,
         Reply::terminateCancel,
         {"Meeting recording in progress"}},
        {"dictation, cancel",
         S::idle(),
         RecordingState::recording,
         false,
         1,
         Reply::terminateCancel,
         {"Recording in progress"}},
        {"dictation loading models", S::idle(), RecordingState::loadingModels, false, -1, Reply::terminateNow, {}},
        {"summary, quit anyway",
         S::idle(),
         RecordingState::idle,
         true,
         1,
         Reply::terminateNow,
         {"A meeting summary is still being generated"}},
        {"summary, prompt closed",
         S::idle(),
         RecordingState::idle,
         true,
         -1,
         Reply::terminateNow,
         {"A meeting summary is still being generated"}},
        {"error with activity", S::error("x"), RecordingState::idle, true, -1, Reply::terminateNow, {}},
    };
    for (const auto& c : cases) {
        meetings.current = c.meeting;
        dictation.current = c.dictation;
        meetings.activity = c.activity;
        alerts.answer = c.answer;
        alerts.shown.clear();
        EXPECT_EQ(controller->applicationShouldTerminate(), c.expected) << c.name;
        EXPECT_EQ(alerts.shown, c.prompts) << c.name;
    }
    EXPECT_TRUE(meetings.calls.empty());
    EXPECT_TRUE(dictation.calls.empty());

    TerminationController noManagers({nullptr, nullptr, &alerts, {}, {}});
    EXPECT_EQ(noManagers.applicationShouldTerminate(), Reply::terminateNow);
}

TEST_F(TerminationTest, SaveAndQuitStopsThenWaitsForProcessing) {
    meetings.current = MeetingRecordingState::starting();
    meetings.activity = true;
    alerts.answer = 0;
    EXPECT_EQ(controller->applicationShouldTerminate(), Reply::terminateLater);
    MainQueue::shared().drain();
    EXPECT_EQ(meetings.calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(replies, 0) << "processing still runs";
    meetings.activity = false;
    waitForReply();
    EXPECT_EQ(replies, 1);
}

TEST_F(TerminationTest, ProcessingWaitEndsAtItsDeadline) {
    meetings.activity = true;
    alerts.answer = 0;  // wait for the summary
    EXPECT_EQ(controller->applicationShouldTerminate(), Reply::terminateLater);
    MainQueue::shared().drain();
    EXPECT_EQ(replies, 0);
    clock += 181;
    waitForReply();
    EXPECT_EQ(replies, 1);
}

TEST_F(TerminationTest, DiscardStoppingAndDictationPathsReplyOnce) {
    meetings.current = MeetingRecordingState::recording();
    alerts.answer = 2;
    EXPECT_EQ(controller->applicationShouldTerminate(), Reply::terminateLater);
    waitForReply();
    EXPECT_EQ(meetings.calls, std::vector<std::string>{"cancel"});

    replies = 0;
    meetings.current = MeetingRecordingState::stopping();
    alerts.shown.clear();
    EXPECT_EQ(controller->applicationShouldTerminate(), Reply::terminateLater);
    EXPECT_TRUE(alerts.shown.empty());
    MainQueue::shared().drain();
    EXPECT_EQ(replies, 0);
    meetings.current = MeetingRecordingState::idle();
    waitForReply();

    replies = 0;
    dictation.current = RecordingState::stopping;
    alerts.answer = 0;
    EXPECT_EQ(controller->applicationShouldTerminate(), Reply::terminateLater);
    EXPECT_EQ(dictation.calls, std::vector<std::string>{"cancelTranscription"});
    waitForReply();
    MainQueue::shared().drain();
    EXPECT_EQ(replies, 1);
}

TEST_F(TerminationTest, RepeatedQuitRequestsStartNothingNewAndReplyOnce) {
    // A second Quit while the first waits for the save must not stop the meeting again.
    meetings.current = MeetingRecordingState::recording();
    meetings.activity = true;
    alerts.answer = 0;
    EXPECT_EQ(controller->applicationShouldTerminate(), Reply::terminateLater);
    EXPECT_EQ(controller->applicationShouldTerminate(), Reply::terminateLater);
    MainQueue::shared().drain();
    EXPECT_EQ(meetings.calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(alerts.shown.size(), 1u);
    meetings.activity = false;
    waitForReply();
    MainQueue::shared().drain();
    EXPECT_EQ(replies, 1);

    // A request made while the prompt is open (from its nested event loop) is cancelled; the
    // prompt's own answer decides.
    struct ReentrantAlerts : AlertPresenter {
        TerminationController* controller = nullptr;
        std::optional<Reply> inner;
        int present(const AlertRequest&) override {
            inner = controller->applicationShouldTerminate();
            return 1;  // Cancel
        }
    } reentrant;
    meetings.current = MeetingRecordingState::recording();
    TerminationController asking({&meetings, &dictation, &reentrant, [this](bool ok) { replies += ok; }, {}});
    reentrant.controller = &asking;
    EXPECT_EQ(asking.applicationShouldTerminate(), Reply::terminateCancel);
    EXPECT_EQ(reentrant.inner, Reply::terminateCancel);
    meetings.current = MeetingRecordingState::idle();
    meetings.activity = false;
    EXPECT_EQ(asking.applicationShouldTerminate(), Reply::terminateNow) << "a cancelled quit leaves nothing pending";
}

TEST_F(TerminationTest, WillTerminateShutsDownInOrderAndMarksACleanShutdown) {
    quillmere::testing::TempDir dir;
    PreferenceStore defaults(dir / "defaults.json");
    std::vector<std::string> order;
    TerminationController::ShutdownSteps steps;
    steps.stopCarbonHotKeyMonitor = [&] { order.push_back("carbon"); };
    steps.stopGlobalHotKeyMonitor = [&] { order.push_back("global"); };
    steps.stopMaintenanceTimer = [&] { order.push_back("timer"); };
    steps.invalidateBackupService = [&] { order.push_back("backup"); };
    steps.defaults = &defaults;
    steps.flushDiagnosticLog = [&](double limit) { order.push_back("flush " + std::to_string(int(limit))); };
    controller->applicationWillTerminate(steps);
    EXPECT_EQ(order, (std::vector<std::string>{"carbon", "global", "timer", "backup", "flush 2"}));
    EXPECT_EQ(dictation.calls, std::vector<std::string>{"flushClipboard"});
    EXPECT_EQ(meetings.calls, std::vector<std::string>{"cancelFetches"});
    EXPECT_TRUE(defaults.boolForKey("fileImportCleanShutdown"));
}

}  // namespace
}  // namespace quillmere
