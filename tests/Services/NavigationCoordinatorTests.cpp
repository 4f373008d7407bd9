#include "Services/NavigationCoordinator.hpp"

#include "Core/NotificationCenter.hpp"
#include "System/NavigationMouseMonitor.hpp"
#include "Utilities/DevLogger.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

struct CapturedLog : LogOutput {
    std::vector<std::tuple<LogLevel, std::string, bool>> lines;  // level, message, public
    void systemLog(LogLevel level, const std::string&, const std::string& message, bool isPublic) override {
        lines.emplace_back(level, message, isPublic);
    }
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }
};

class NavigationTest : public ::testing::Test {
protected:
    CapturedLog log;
    Log::ScopedOverride override{LogSwitches{true, false, false}, log};
    NavigationCoordinator navigation;
};

TEST_F(NavigationTest, SpotlightActivityRecordsOnlyValidMeetingIdentifiers) {
    const auto previous = Uuid::random();
    const std::string key = NavigationCoordinator::kSearchableItemActivityIdentifier;
    struct Case {
        const char* name;
        UserActivity activity;
        bool logsWarning;
    };
    const std::vector<Case> declined = {
        {"handoff", {"com.example.handoff", {{key, Uuid::random().string()}}}, false},
        {"not a uuid", {NavigationCoordinator::kSearchableItemActionType, {{key, "meeting-42"}}}, true},
        {"not a string", {NavigationCoordinator::kSearchableItemActionType, {{key, 42}}}, true},
        {"no entry", {NavigationCoordinator::kSearchableItemActionType, nlohmann::json::object()}, true},
        {"no user info", {NavigationCoordinator::kSearchableItemActionType, nullptr}, true},
    };
    for (const auto& c : declined) {
        navigation.pendingMeetingNavigation = previous;
        log.lines.clear();
        EXPECT_FALSE(navigation.handleSpotlightActivity(c.activity)) << c.name;
        EXPECT_EQ(navigation.pendingMeetingNavigation.get(), previous) << c.name;
        if (c.logsWarning) {
            ASSERT_EQ(log.lines.size(), 1u) << c.name;
            EXPECT_EQ(std::get<0>(log.lines[0]), LogLevel::warning);
            EXPECT_EQ(std::get<1>(log.lines[0]), "Spotlight activity missing valid meeting identifier");
            EXPECT_FALSE(std::get<2>(log.lines[0])) << "the warning is redacted";
        } else {
            EXPECT_TRUE(log.lines.empty()) << c.name;
        }
    }

    const auto meeting = Uuid::random();
    log.lines.clear();
    EXPECT_TRUE(navigation.handleSpotlightActivity(
        {NavigationCoordinator::kSearchableItemActionType, {{key, meeting.lowercaseString()}}}));
    EXPECT_EQ(navigation.pendingMeetingNavigation.get(), meeting);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(std::get<1>(log.lines[0]),
              "\U0001F50D Navigating to meeting from Spotlight: " + meeting.lowercaseString().substr(0, 8));
}

TEST_F(NavigationTest, RequestsAreAnnouncedAndTakenOnce) {
    std::vector<std::optional<SettingsSection>> seen;
    auto connection = navigation.pendingSettingsSection.changed.connect(
        [&](const std::optional<SettingsSection>& s) { seen.push_back(s); });
    // Written while the settings window is closed; the window takes it when it opens.
    navigation.pendingSettingsSection = SettingsSection::backup;
    EXPECT_EQ(navigation.pendingSettingsSection.take(), SettingsSection::backup);
    EXPECT_FALSE(navigation.pendingSettingsSection.get().has_value());
    EXPECT_EQ(seen, (std::vector<std::optional<SettingsSection>>{SettingsSection::backup, std::nullopt}));

    EXPECT_EQ(settingsSectionFromRawValue("meetingRecording"), SettingsSection::meetingRecording);
    EXPECT_EQ(settingsSectionFromRawValue("MeetingRecording"), std::nullopt);
    EXPECT_EQ(rawValue(SettingsSection::transcriptionHistory), "transcriptionHistory");
}

TEST_F(NavigationTest, BackButtonRouting) {
    int backCalls = 0;
    int notifications = 0;
    NotificationCenter center;
    auto observer = center.addObserver(NavigationCoordinator::kNavigateBackInMeetingsWindow,
                                       [&](const Notification&) { ++notifications; });
    using Overlay = NavigationMouseMonitor::OverlayState;
    auto back = [&] { ++backCalls; };
    struct Case {
        const char* name;
        NavigationMouseMonitor::Press press;
        bool backAvailable;
        bool swallowed;
        int backCalls;
        int notifications;
    };
    const std::string meetings = NavigationMouseMonitor::transcriptionsWindowID;
    const std::vector<Case> cases = {
        {"forward button", {4, true, Overlay{"meetingSummary", "idle", back}, ""}, false, false, 0, 0},
        {"summary with callback", {3, true, Overlay{"meetingSummary", "idle", back}, ""}, false, true, 1, 0},
        {"summary without callback", {3, true, Overlay{"meetingSummary", "idle", nullptr}, ""}, false, false, 0, 0},
        {"live meeting", {3, true, Overlay{"meetingRecording", "recording", back}, ""}, false, false, 0, 0},
        {"stopping meeting", {3, true, Overlay{"meetingRecording", "stopping", back}, ""}, false, true, 1, 0},
        {"overlay without view model", {3, true, std::nullopt, meetings}, true, false, 0, 0},
        {"meetings window, nothing to go back to", {3, false, std::nullopt, meetings}, false, false, 0, 0},
        {"meetings window, back available", {3, false, std::nullopt, meetings}, true, true, 0, 1},
        {"other window", {3, false, std::nullopt, "settings"}, true, false, 0, 0},
    };
    for (const auto& c : cases) {
        backCalls = notifications = 0;
        navigation.isTranscriptionsBackNavigationAvailable = c.backAvailable;
        EXPECT_EQ(NavigationMouseMonitor::handle(c.press, navigation, center), c.swallowed) << c.name;
        EXPECT_EQ(backCalls, c.backCalls) << c.name;
        EXPECT_EQ(notifications, c.notifications) << c.name;
    }
}

TEST(NavigationMouseMonitor, InstallsOnce) {
    NavigationMouseMonitor monitor;
    int registrations = 0;
    monitor.install([&] { ++registrations; });
    monitor.install([&] { ++registrations; });
    EXPECT_EQ(registrations, 1);
    EXPECT_TRUE(monitor.isInstalled());
}

}  // namespace
}  // namespace quillmere
