#include "App/AppDelegate.hpp"
#include "App/MaintenanceSweeps.hpp"
#include "App/MeetingDeepLink.hpp"
#include "App/OpenedFileKind.hpp"
#include "App/WindowCoordinator.hpp"

#include "AppDelegateFixture.hpp"
#include "Core/MainQueue.hpp"
#include "Core/NotificationCenter.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "System/AlertPresenter.hpp"
#include "System/PermissionManager.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace quillmere {
namespace {

TEST(MeetingDeepLink, MeetingAndSettingsLinks) {
    const auto id = Uuid::random();
    const auto lowerId = id.lowercaseString();
    struct Case {
        std::string url;
        bool meeting;
        std::optional<std::string> section;
    };
    const std::vector<Case> cases = {
        {"quillmere://meeting/" + lowerId, true, std::nullopt},
        {"quillmere://meeting/" + id.string() + "/", true, std::nullopt},
        {"QUILLMERE://MEETING/" + lowerId, true, std::nullopt},
        {"quillmere://meeting/" + lowerId + "/extra", false, std::nullopt},
        {"quillmere://meeting/", false, std::nullopt},
        {"quillmere://meeting/not-a-uuid", false, std::nullopt},
        {"quillmere:meeting/" + lowerId, false, std::nullopt},  // no host
        {"other://meeting/" + lowerId, false, std::nullopt},
        {"quillmere://settings/ai", false, "ai"},
        {"quillmere://settings/AI?tab=x#y", false, "AI"},
        {"quillmere://Settings/network%4Cog", false, "networkLog"},
        {"quillmere://settings/a/b", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = ParsedUrl::parse(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(MeetingDeepLink::meetingId(*url).has_value(), c.meeting) << c.url;
        if (c.meeting) {
            EXPECT_EQ(MeetingDeepLink::meetingId(*url), id);
        }
        EXPECT_EQ(MeetingDeepLink::Settings::section(*url), c.section) << c.url;
    }
    EXPECT_FALSE(ParsedUrl::parse("not a url").has_value());
    EXPECT_FALSE(ParsedUrl::parse("quillmere://meeting/%zz").has_value());
    EXPECT_FALSE(ParsedUrl::parse("file:///home/a/x%00.mp3").has_value()) << "an encoded NUL hides the real name";
}

TEST(OpenedFileKind, ClassificationByExtension) {
    const std::vector<std::pair<std::string, OpenedFileKind>> cases = {
        {"file:///home/a/talk.mp3", OpenedFileKind::media},
        {"file:///home/a/Call%20one.MOV", OpenedFileKind::media},
        {"file:///home/a/archive.qlmbackup", OpenedFileKind::backupArchive},
        {"file:///home/a/archive.QLMBACKUP", OpenedFileKind::unsupported},
        {"file:///home/a/clip.webm", OpenedFileKind::unsupported},
        {"file:///home/a/song.OGG", OpenedFileKind::unsupported},
        {"file:///home/a/notes.txt", OpenedFileKind::unsupported},
        {"file:///home/a/noextension", OpenedFileKind::unsupported},
        {"https://example.com/talk.mp3", OpenedFileKind::notAFile},
        {"file://localhost/home/a/talk.mp3", OpenedFileKind::media},
        {"file://server/share/talk.mp3", OpenedFileKind::notAFile},
        {"file:talk.mp3", OpenedFileKind::notAFile},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(classifyOpenedItem(*ParsedUrl::parse(text)), kind) << text;
    EXPECT_EQ(ParsedUrl::parse("file:///home/a/Call%20one.MOV")->path, "/home/a/Call one.MOV");
}

TEST_F(AppDelegateTest, FirstLaunchStartsRegularAndPresentsOnboarding) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->windowCoordinator(), nullptr);
    EXPECT_NE(delegate->windowCoordinator()->onboardingWindow(), nullptr);
    EXPECT_EQ(host.policy, ActivationPolicy::regular);
    EXPECT_EQ(calls, (std::vector<std::string>{"background"}));
    EXPECT_EQ(std::count(ports.begin(), ports.end(), "setupGlobalHotkey"), 1);
    EXPECT_NE(delegate->maintenance(), nullptr);
    EXPECT_TRUE(delegate->maintenance()->hasTimer());
    delegate->maintenance()->waitForFileWork();
    EXPECT_FALSE(exitStatus.has_value());
}

TEST_F(AppDelegateTest, InterruptedRecordingIsOfferedOnceAfterLaunch) {
    recovery = ActiveMeetingRecoveryResult{Uuid::random(), "Standup", Instant{0}, "/tmp/x", 1};
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    MainQueue::shared().drain();
    MainQueue::shared().drain();
    EXPECT_EQ(std::count(alerts.shown.begin(), alerts.shown.end(), "Recording recovered"), 1);
}

TEST_F(AppDelegateTest, TheLaunchSweepKeepsRecordingsARecoveryImportIsReading) {
    const auto folder = dataHome() / "quillmere" / "InterruptedRecordings";
    const std::string importing = Uuid::random().string();
    const std::string abandoned = Uuid::random().string();
    const auto monthAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (const auto& name : {importing, abandoned}) {
        std::filesystem::create_directories(folder / name);
        std::filesystem::last_write_time(folder / name, monthAgo);
    }
    withManagers = true;
    meetings.recoveryImportsInFlight = {importing};
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->maintenance()->waitForFileWork();
    EXPECT_TRUE(std::filesystem::exists(folder / importing));
    EXPECT_FALSE(std::filesystem::exists(folder / abandoned));
}

TEST_F(AppDelegateTest, McpServerModeEndsWithStatusOneWhileTheServerIsNotBuilt) {
    auto delegate = make({"quillmere", "--mcp-server"});
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(host.policy, ActivationPolicy::prohibited);
    EXPECT_EQ(delegate->windowCoordinator(), nullptr);
    MainQueue::shared().drain();
    EXPECT_EQ(exitStatus, 1);
}

TEST_F(AppDelegateTest, DiagnosticsSwitchEndsTheLaunchBeforeTheServer) {
    auto delegate = make({"quillmere", "--enable-diagnostics", "--mcp-server"});
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(exitStatus, 0);
    EXPECT_NE(host.policy, ActivationPolicy::prohibited);
}

TEST_F(AppDelegateTest, OpenedFilesQueueMediaOrReportUnsupportedOnes) {
    defaults.setBool("hasCompletedOnboarding", true);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    std::vector<std::string> pending;
    auto observer = NotificationCenter::shared().addObserver("com.quillmere.pendingImport", [&](const Notification& n) {
        pending.push_back(std::any_cast<std::string>(n.object));
    });

    calls.clear();
    delegate->openItems({"file:///m/a.mp3", "file:///m/b.txt", "file:///m/c.m4a"});
    EXPECT_EQ(calls, (std::vector<std::string>{"import /m/a.mp3", "import /m/c.m4a"}));
    EXPECT_EQ(pending, (std::vector<std::string>{"a.mp3", "c.m4a"}));
    EXPECT_NE(delegate->windowCoordinator()->transcriptionsWindow(), nullptr);

    calls.clear();
    delegate->openItems({"file:///m/song.ogg", "file:///m/notes.txt"});
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "failure Can't open song.ogg, notes.txt \u2014 only audio and video files are supported."}));

    calls.clear();
    delegate->openItems({"file:///m/old.qlmbackup", "https://example.com/x"});
    EXPECT_EQ(calls, (std::vector<std::string>{"restore /m/old.qlmbackup"}));

    // Paths are resolved before use; files on another host and relative links are not files.
    calls.clear();
    delegate->openItems({"file:///m/x/../../n/d.mp3", "file:///m/%2E%2E/e.wav", "file://otherhost/m/f.mp3",
                         "file:g.mp3", "file:../h.mp3"});
    EXPECT_EQ(calls, (std::vector<std::string>{"import /n/d.mp3", "import /e.wav"}));
}

TEST_F(AppDelegateTest, LinksOpenMeetingsAndSettingsPages) {
    defaults.setBool("hasCompletedOnboarding", true);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    auto& navigation = NavigationCoordinator::shared();

    delegate->handleGetURL("quillmere://settings/AI");
    EXPECT_FALSE(navigation.pendingSettingsSection.get().has_value());
    EXPECT_NE(delegate->windowCoordinator()->preferencesWindow(), nullptr);
    delegate->handleGetURL("quillmere://settings/ai");
    EXPECT_EQ(navigation.pendingSettingsSection.get(), SettingsSection::ai);

    const auto meeting = Uuid::random();
    delegate->handleGetURL("QUILLMERE://MEETING/" + meeting.string());
    MainQueue::shared().drain();
    EXPECT_EQ(navigation.pendingMeetingNavigation.get(), meeting);
    EXPECT_NE(delegate->windowCoordinator()->transcriptionsWindow(), nullptr);

    // Plain text under "meetingId" is not a meeting identifier.
    navigation.pendingMeetingNavigation = std::nullopt;
    NotificationCenter::shared().post("com.quillmere.menu.openMeeting", {{"meetingId", meeting.string()}});
    MainQueue::shared().drain();
    EXPECT_FALSE(navigation.pendingMeetingNavigation.get().has_value());
}

TEST_F(AppDelegateTest, MenuFlagsAreSetEvenBeforeAWindowCoordinatorExists) {
    auto delegate = make();
    delegate->registerMenuCommandObservers();
    NotificationCenter::shared().post("com.quillmere.menu.findInTranscript");
    MainQueue::shared().drain();
    EXPECT_TRUE(NavigationCoordinator::shared().pendingTranscriptFind.get());
    EXPECT_TRUE(host.events.empty());
}

TEST_F(AppDelegateTest, OnboardingCompletionPreparesOnceAndOpensTheHubOnADefaultLaunch) {
    defaults.setBool("hasCompletedOnboarding", true);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(MainQueue::shared().runUntil(
        [&] { return std::find(ports.begin(), ports.end(), "hub unspecified") != ports.end(); }, 10));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "preparation"), 1);
    EXPECT_TRUE(delegate->didStartBackgroundPreparation());
    EXPECT_EQ(host.policy, ActivationPolicy::accessory);
}

}  // namespace
}  // namespace quillmere
