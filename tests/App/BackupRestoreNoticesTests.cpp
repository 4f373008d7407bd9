#include "App/BackupRestoreNotices.hpp"

#include "System/AlertPresenter.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace quillmere {
namespace {

struct ScriptedAlerts : AlertPresenter {
    std::deque<int> answers;
    std::vector<AlertRequest> shown;
    int present(const AlertRequest& request) override {
        shown.push_back(request);
        if (answers.empty()) return -1;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
};

struct Meetings : MeetingRecorderPort {
    MeetingRecordingState current = MeetingRecordingState::idle();
    bool activity = false;
    MeetingRecordingState state() const override { return current; }
    bool hasMeetingActivity() const override { return activity; }
    std::set<std::string> recoveryImportInFlightMeetingIds() const override { return {}; }
    void stopMeeting(std::function<void()>) override {}
    void cancelMeeting(std::function<void()>) override {}
    void cancelRemoteMediaFetchesForTermination() override {}
};

struct Dictation : DictationPort {
    RecordingState current = RecordingState::idle;
    RecordingState recordingState() const override { return current; }
    void cancelTranscription() override {}
    void flushPendingClipboardRestore() override {}
};

class BackupRestoreNoticesTest : public ::testing::Test {
protected:
    ScriptedAlerts alerts;
    Meetings meetings;
    Dictation dictation;
    int processing = 0;
    std::optional<RestoreResult> result;
    std::optional<DeferredRestoreState> deferred;
    std::vector<std::string> calls;
    bool dataMissing = false;

    BackupRestoreNotices notices{BackupRestoreNotices::Dependencies{
        &alerts,
        RestoreLauncherPort{[this](const std::filesystem::path&) { return std::exchange(result, std::nullopt); },
                            [this](const std::filesystem::path&) { return deferred; },
                            [this](const std::filesystem::path& d) { calls.push_back("cancel " + d.string()); },
                            [this] { calls.push_back("relaunch"); }},
        [this] {
            if (dataMissing) throw std::runtime_error("no data folder");
            return std::filesystem::path("/data");
        },
        &meetings, &dictation, [this] { return processing; },
        [](const Instant&) { return std::string("Mar 4, 2025, 6:06 AM"); }}};
};

TEST_F(BackupRestoreNoticesTest, SourceDescriptionPrefersDateThenLabel) {
    EXPECT_EQ(notices.restoreSourceDescription("Laptop", Instant{0}), "Mar 4, 2025, 6:06 AM");
    EXPECT_EQ(notices.restoreSourceDescription(std::string(""), std::nullopt), "");
    EXPECT_EQ(notices.restoreSourceDescription(std::nullopt, std::nullopt), "your backup");
}

TEST_F(BackupRestoreNoticesTest, CompletedWinsOverDeferredAndIsShownOnce) {
    result = RestoreResult{Instant{1}, "Laptop", std::nullopt};
    deferred = DeferredRestoreState{Instant{2}, std::nullopt, std::nullopt};
    notices.presentBackupRestoreNoticesIfNeeded();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].informativeText, "Your data is now from Laptop.");
    notices.presentBackupRestoreNoticesIfNeeded();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].messageText, "A backup restore is still pending");
    EXPECT_EQ(alerts.shown[1].informativeText,
              "Restoring your backup couldn't be applied yet and is still waiting. Your current data hasn't changed.");
    EXPECT_TRUE(calls.empty()) << "Later leaves the staged restore";

    dataMissing = true;
    notices.presentBackupRestoreNoticesIfNeeded();
    EXPECT_EQ(alerts.shown.size(), 2u);
}

TEST_F(BackupRestoreNoticesTest, RetryRefusesWhileWorkIsInProgress) {
    struct Case {
        const char* name;
        MeetingRecordingState meeting;
        bool activity;
        int processing;
        RecordingState dictation;
        bool busy;
    };
    using S = MeetingRecordingState;
    const std::vector<Case> cases = {
        {"idle", S::idle(), false, 0, RecordingState::idle, false},
        {"recording", S::recording(), false, 0, RecordingState::idle, true},
        {"error", S::error("x"), false, 0, RecordingState::idle, true},
        {"post-stop activity", S::idle(), true, 0, RecordingState::idle, true},
        {"processing tracker", S::idle(), false, 1, RecordingState::idle, true},
        {"dictation recording", S::idle(), false, 0, RecordingState::recording, true},
        {"dictation loading models", S::idle(), false, 0, RecordingState::loadingModels, false},
        {"dictation stopping", S::idle(), false, 0, RecordingState::stopping, false},
    };
    for (const auto& c : cases) {
        meetings.current = c.meeting;
        meetings.activity = c.activity;
        processing = c.processing;
        dictation.current = c.dictation;
        alerts.shown.clear();
        calls.clear();
        alerts.answers = {0};
        notices.retryDeferredRestore();
        ASSERT_EQ(alerts.shown.size(), 1u) << c.name;
        EXPECT_EQ(alerts.shown[0].messageText,
                  c.busy ? "Finish your meeting first" : "Restart Quillmere to retry the restore")
            << c.name;
        EXPECT_EQ(calls, c.busy ? std::vector<std::string>{} : std::vector<std::string>{"relaunch"}) << c.name;
    }
}

TEST_F(BackupRestoreNoticesTest, AbandonNeedsConfirmation) {
    deferred = DeferredRestoreState{Instant{2}, "Desk", std::nullopt};
    alerts.answers = {1, 1};  // Abandon Restore, then Cancel
    notices.presentBackupRestoreNoticesIfNeeded();
    EXPECT_TRUE(calls.empty());
    alerts.answers = {1, 0};
    notices.presentBackupRestoreNoticesIfNeeded();
    EXPECT_EQ(calls, std::vector<std::string>{"cancel /data"});
}

}  // namespace
}  // namespace quillmere
