#include "System/PermissionManager.hpp"
#include "System/PermissionPlatform.hpp"

#include "Core/MainQueue.hpp"
#include "Core/NotificationCenter.hpp"
#include "System/ApplicationEvents.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>

namespace quillmere {
namespace {

using Status = PermissionManager::PermissionStatus;
using Cache = PermissionManager::SystemAudioCache;
using Kind = PermissionError::Kind;

struct FakePlatform : PermissionPlatform {
    MicrophoneAccess microphone = MicrophoneAccess::authorized;
    bool requestAnswer = true;
    int requests = 0;
    bool captureWorks = true;
    int capturesMade = 0;
    int capturesStarted = 0;
    int capturesEnded = 0;
    bool trusted = false;
    int prompts = 0;
    std::vector<std::string> opened;
    // When set, begin() reports that it was entered and then waits for releaseBegin.
    bool holdBegin = false;
    std::atomic<bool> beginEntered{false};
    std::atomic<bool> releaseBegin{false};
    std::atomic<bool> captureEnded{false};

    MicrophoneAccess microphoneAccess() override { return microphone; }
    bool requestMicrophoneAccess() override {
        ++requests;
        return requestAnswer;
    }
    struct Capture : TestCapture {
        FakePlatform* owner;
        explicit Capture(FakePlatform* o) : owner(o) {}
        void begin() override {
            ++owner->capturesStarted;
            if (owner->holdBegin) {
                owner->beginEntered = true;
                owner->beginEntered.notify_all();
                owner->releaseBegin.wait(false);
            }
            if (!owner->captureWorks) throw std::runtime_error("refused");
        }
        void end() noexcept override {
            ++owner->capturesEnded;
            owner->captureEnded = true;
            owner->captureEnded.notify_all();
        }
    };
    std::unique_ptr<TestCapture> makeSystemAudioTestCapture() override {
        ++capturesMade;
        return std::make_unique<Capture>(this);
    }
    bool isAccessibilityTrusted() override { return trusted; }
    void promptForAccessibility() override { ++prompts; }
    bool openSettingsUrl(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
};

struct ScriptedAlerts : AlertPresenter {
    int answer = 0;
    std::vector<AlertRequest> shown;
    int present(const AlertRequest& request) override {
        shown.push_back(request);
        return answer;
    }
};

class PermissionManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::map<std::string, bool> defaults;
    PermissionManager manager{{platform, [this](const std::string& k) { return defaults[k]; }, alerts}};

    void failProbe() {
        platform->captureWorks = false;
        manager.checkSystemAudioPermission(true);
        platform->captureWorks = true;
    }
};

TEST_F(PermissionManagerTest, NonForcedCheckAnswersFromTheCacheAndNeverProbes) {
    EXPECT_EQ(manager.checkSystemAudioPermission(false), Status::notDetermined);
    EXPECT_EQ(platform->capturesMade, 0);
    EXPECT_FALSE(manager.cachedSystemAudioStatus().has_value());

    failProbe();
    EXPECT_EQ(manager.systemAudioCache(), (Cache{Status::denied, true}));
    EXPECT_EQ(manager.checkSystemAudioPermission(false), Status::notDetermined);  // provisional

    EXPECT_EQ(manager.checkSystemAudioPermission(true), Status::authorized);
    EXPECT_EQ(manager.systemAudioCache(), (Cache{Status::authorized, false}));
    EXPECT_EQ(manager.checkSystemAudioPermission(false), Status::authorized);
    EXPECT_EQ(platform->capturesStarted, platform->capturesEnded);
}

TEST_F(PermissionManagerTest, MeetingGateProbesOnlyForUserInitiatedStarts) {
    // Gestureless start with an unread cache: passes without probing.
    EXPECT_NO_THROW(manager.verifyAllRequiredPermissions(false));
    EXPECT_EQ(platform->capturesMade, 0);

    failProbe();
    EXPECT_NO_THROW(manager.verifyAllRequiredPermissions(false));  // still provisional: no probe
    EXPECT_EQ(platform->capturesMade, 1);

    // A manual start probes again; this time the capture fails.
    platform->captureWorks = false;
    try {
        manager.verifyAllRequiredPermissions(true);
        ADD_FAILURE() << "expected systemAudioDenied";
    } catch (const PermissionError& e) {
        EXPECT_EQ(e.kind(), Kind::systemAudioDenied);
    }
    EXPECT_EQ(platform->capturesMade, 2);

    platform->captureWorks = true;
    EXPECT_NO_THROW(manager.verifyAllRequiredPermissions(true));
    EXPECT_NO_THROW(manager.verifyAllRequiredPermissions(true));  // settled: no further probe
    EXPECT_EQ(platform->capturesMade, 3);
}

TEST_F(PermissionManagerTest, MeetingGateRefusesMissingMicrophoneFirstAndNeverAccessibility) {
    platform->trusted = false;
    platform->microphone = PermissionPlatform::MicrophoneAccess::denied;
    try {
        manager.verifyAllRequiredPermissions(true);
        ADD_FAILURE();
    } catch (const PermissionError& e) {
        EXPECT_EQ(e.kind(), Kind::microphoneDenied);
        EXPECT_STREQ(e.what(), "Microphone access is required to record audio.");
    }
    EXPECT_EQ(platform->capturesMade, 0);

    // An undetermined microphone is asked once; the answer decides.
    platform->microphone = PermissionPlatform::MicrophoneAccess::notDetermined;
    platform->requestAnswer = true;
    EXPECT_NO_THROW(manager.verifyAllRequiredPermissions(true));  // accessibility untrusted: no throw
    EXPECT_EQ(platform->requests, 1);
}

TEST_F(PermissionManagerTest, HasAllRequiredPermissionsSkipsTheProbeWhenTheMicrophoneIsMissing) {
    platform->microphone = PermissionPlatform::MicrophoneAccess::denied;
    EXPECT_FALSE(manager.hasAllRequiredPermissions(true));
    EXPECT_EQ(platform->capturesMade, 0);
    EXPECT_FALSE(manager.systemAudioCache().has_value());

    platform->microphone = PermissionPlatform::MicrophoneAccess::authorized;
    EXPECT_TRUE(manager.hasAllRequiredPermissions(true));
}

TEST_F(PermissionManagerTest, ActivationDropsOnlyUnsettledAnswers) {
    auto activate = [] {
        NotificationCenter::shared().post(std::string(ApplicationEvents::didBecomeActive));
        MainQueue::shared().drain();
    };
    failProbe();
    activate();
    EXPECT_FALSE(manager.systemAudioCache().has_value());

    manager.checkSystemAudioPermission(true);
    activate();
    EXPECT_EQ(manager.systemAudioCache(), (Cache{Status::authorized, false}));
}

TEST_F(PermissionManagerTest, RequestSystemAudioStoresTheAnswerOnTheMainQueue) {
    std::optional<bool> answer;
    platform->captureWorks = false;
    manager.requestSystemAudioPermission([&](bool granted) { answer = granted; });
    ASSERT_TRUE(MainQueue::shared().runUntil([&] { return answer.has_value(); }, 10));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(manager.systemAudioCache(), (Cache{Status::denied, true}));

    answer.reset();
    platform->captureWorks = true;
    manager.requestSystemAudioPermission([&](bool granted) { answer = granted; });
    ASSERT_TRUE(MainQueue::shared().runUntil([&] { return answer.has_value(); }, 10));
    EXPECT_TRUE(*answer);
    EXPECT_EQ(manager.systemAudioCache(), (Cache{Status::authorized, false}));
    EXPECT_EQ(platform->capturesStarted, platform->capturesEnded);
}

TEST_F(PermissionManagerTest, WorkStillPendingWhenTheManagerIsDestroyedLeavesItAlone) {
    // A probe in flight: the manager goes away while the capture is starting.
    platform->holdBegin = true;
    auto doomed = std::make_unique<PermissionManager>(PermissionManager::Dependencies{platform, {}, alerts});
    bool called = false;
    doomed->requestSystemAudioPermission([&](bool) { called = true; });
    platform->beginEntered.wait(false);
    doomed.reset();
    platform->releaseBegin = true;
    platform->releaseBegin.notify_all();
    platform->captureEnded.wait(false);
    EXPECT_FALSE(MainQueue::shared().runUntil([&] { return called; }, 0.3)) << "no answer for a destroyed manager";
    EXPECT_EQ(platform->capturesStarted, platform->capturesEnded);

    // An activation whose handling is still queued.
    doomed = std::make_unique<PermissionManager>(PermissionManager::Dependencies{platform, {}, alerts});
    platform->captureWorks = false;
    doomed->checkSystemAudioPermission(true);
    NotificationCenter::shared().post(std::string(ApplicationEvents::didBecomeActive));
    doomed.reset();
    MainQueue::shared().drain();
}

TEST_F(PermissionManagerTest, AccessibilityPromptShowsOncePerRunAndNeverWhenTrusted) {
    platform->trusted = true;
    manager.requestAccessibilityForVoiceFeature();
    EXPECT_EQ(platform->prompts, 0);
    EXPECT_FALSE(manager.hasAskedForVoiceFeatureThisSession());

    platform->trusted = false;
    manager.requestAccessibilityForVoiceFeature();
    manager.requestAccessibilityForVoiceFeature();
    EXPECT_EQ(platform->prompts, 1);
    EXPECT_TRUE(manager.hasAskedForVoiceFeatureThisSession());
}

TEST_F(PermissionManagerTest, CanPasteTextNeedsAnInsertingFeatureAndTrust) {
    struct Case {
        bool dictation, instruction, trusted, expected;
    };
    for (const auto& c : std::vector<Case>{{false, false, true, false},
                                           {true, false, true, true},
                                           {false, true, true, true},
                                           {true, true, false, false}}) {
        defaults["isDictationEnabled"] = c.dictation;
        defaults["isInstructionModeEnabled"] = c.instruction;
        platform->trusted = c.trusted;
        EXPECT_EQ(manager.canPasteText(), c.expected) << c.dictation << c.instruction << c.trusted;
    }
}

TEST_F(PermissionManagerTest, LaunchFixAlertListsMissingItems) {
    // Only system audio missing (cache provisional): one item, no extra sentence.
    failProbe();
    alerts->answer = 0;
    manager.showPermissionFixAlert();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].messageText, "Permissions Required");
    EXPECT_EQ(alerts->shown[0].informativeText,
              "Quillmere needs the following permissions to work properly: System Audio Recording.\n\n"
              "Please check them in your desktop's sound and privacy settings.");
    EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Open Settings", "Later"}));
    EXPECT_EQ(platform->opened, std::vector<std::string>{PermissionManager::kSystemAudioSettingsUrl});

    // Microphone missing at launch: the cache is still empty, both are listed.
    PermissionManager fresh{{platform, {}, alerts}};
    platform->microphone = PermissionPlatform::MicrophoneAccess::denied;
    platform->opened.clear();
    fresh.showPermissionFixAlert();
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_NE(alerts->shown[1].informativeText.find(": Microphone, System Audio Recording.\n\n"), std::string::npos);
    EXPECT_TRUE(alerts->shown[1].informativeText.ends_with(
        " The sound settings open first; the microphone and the output device to record are both there."));
    EXPECT_EQ(platform->opened, std::vector<std::string>{PermissionManager::kMicrophoneSettingsUrl});

    // Nothing missing: no alert at all.
    platform->microphone = PermissionPlatform::MicrophoneAccess::authorized;
    fresh.checkSystemAudioPermission(true);
    fresh.showPermissionFixAlert();
    EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(PermissionManagerTest, PermissionAlertOpensTheMatchingPaneOnlyOnTheFirstButton) {
    const auto request = PermissionManager::permissionAlertRequest(Kind::accessibilityDenied);
    EXPECT_EQ(request.messageText, "Permission Required");
    EXPECT_EQ(request.informativeText,
              "Accessibility access is required to paste transcriptions.\n\n"
              "Allow Quillmere to type and to watch keyboard shortcuts in your desktop's privacy settings (keyboard "
              "access for applications); on X11 the XTest extension is needed.");
    EXPECT_EQ(request.buttons, (std::vector<std::string>{"Open Settings", "Cancel"}));

    alerts->answer = 1;
    manager.showPermissionAlert(Kind::microphoneDenied);
    EXPECT_TRUE(platform->opened.empty());
    alerts->answer = 0;
    manager.showPermissionAlert(Kind::systemAudioDenied);
    EXPECT_EQ(platform->opened, std::vector<std::string>{PermissionManager::kSystemAudioSettingsUrl});
}

}  // namespace
}  // namespace quillmere
