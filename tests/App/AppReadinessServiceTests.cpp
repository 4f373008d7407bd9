#include "App/AppReadinessService.hpp"

#include "App/FakeLaunchPorts.hpp"
#include "Core/Clock.hpp"
#include "Core/MainQueue.hpp"
#include "Core/NotificationCenter.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "System/ApplicationEvents.hpp"
#include "Transcription/ModelsManagerProgress.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace quillmere {
namespace {

using Permission = PermissionManager::PermissionStatus;
using Issue = ReadinessState::PermissionIssue;

class AppReadinessServiceTest : public ::testing::Test {
protected:
    AppReadinessService& service() {
        if (!service_) {
            AppReadinessService::Inputs inputs;
            inputs.models = &models;
            inputs.dictation = &dictation;
            inputs.meetings = &meetings;
            inputs.defaults = &defaults;
            inputs.microphoneAuthorized = [this] { return microphone; };
            inputs.systemAudioStatus = [this] { return systemAudio; };
            inputs.loadDiarizerModels = [this] { loadDiarizer(); };
            inputs.loadVadModel = [this] { loadVad(); };
            inputs.mainQueue = &main;
            inputs.notifications = &notifications;
            service_ = std::make_unique<AppReadinessService>(inputs);
            main.drain();
        }
        return *service_;
    }
    ReadinessState settled() {
        main.drain();
        return service().state.get();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MainQueue main{clock};
    NotificationCenter notifications;
    testing::TempDir dir;
    PreferenceStore defaults{dir / "defaults.json"};
    ModelsManagerProgress models{main};
    CallLog calls;
    FakeDictation dictation{calls};
    FakeMeetings meetings{calls};
    bool microphone = true;
    std::optional<Permission> systemAudio;
    std::function<void()> loadDiarizer = [] {};
    std::function<void()> loadVad = [] {};
    std::unique_ptr<AppReadinessService> service_;
};

TEST_F(AppReadinessServiceTest, StateFollowsItsInputsInOrderOfPrecedence) {
    const struct {
        const char* name;
        ModelsLoadPhase phase;
        std::optional<std::string> warmupError;
        bool onboarded;
        bool microphone;
        std::optional<Permission> systemAudio;
        MeetingRecordingState meeting;
        ReadinessState expected;
    } cases[] = {
        {"not started", ModelsLoadPhase::notStarted(), {}, false, true, {}, {}, ReadinessState::warming()},
        {"loading from disk", ModelsLoadPhase::loading(), {}, false, true, {}, {}, ReadinessState::warming()},
        {"ready", ModelsLoadPhase::ready(), {}, true, true, {}, {}, ReadinessState::ready()},
        {"permissions ignored before onboarding",
         ModelsLoadPhase::ready(),
         {},
         false,
         false,
         Permission::denied,
         {},
         ReadinessState::ready()},
        {"microphone denied",
         ModelsLoadPhase::ready(),
         {},
         true,
         false,
         {},
         {},
         ReadinessState::permissionMissing(Issue::microphoneDenied)},
        {"system audio not determined by the manager yet",
         ModelsLoadPhase::ready(),
         {},
         true,
         true,
         {},
         {},
         ReadinessState::ready()},
        {"system audio denied",
         ModelsLoadPhase::ready(),
         {},
         true,
         true,
         Permission::denied,
         {},
         ReadinessState::permissionMissing(Issue::systemAudioDenied)},
        {"system audio not yet granted",
         ModelsLoadPhase::ready(),
         {},
         true,
         true,
         Permission::notDetermined,
         {},
         ReadinessState::permissionMissing(Issue::systemAudioDenied)},
        {"model failure outranks permissions",
         ModelsLoadPhase::failed("disk full"),
         {},
         true,
         false,
         {},
         {},
         ReadinessState::modelFailed("disk full")},
        {"dictation warm-up failure",
         ModelsLoadPhase::ready(),
         "no encoder",
         true,
         true,
         {},
         {},
         ReadinessState::modelFailed("no encoder")},
        {"permission outranks a meeting error",
         ModelsLoadPhase::ready(),
         {},
         true,
         false,
         {},
         MeetingRecordingState::error("tap lost"),
         ReadinessState::permissionMissing(Issue::microphoneDenied)},
        {"meeting error",
         ModelsLoadPhase::ready(),
         {},
         true,
         true,
         {},
         MeetingRecordingState::error("tap lost"),
         ReadinessState::meetingError("tap lost")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models.phase = c.phase;
        dictation.warmupError = c.warmupError;
        defaults.set("hasCompletedOnboarding", c.onboarded);
        microphone = c.microphone;
        systemAudio = c.systemAudio;
        meetings.current = c.meeting;
        EXPECT_EQ(service().computeState(), c.expected);
        EXPECT_EQ(settled(), c.expected);
    }
}

TEST_F(AppReadinessServiceTest, ADownloadCarriesTheGrowingFraction) {
    service();
    models.phase = ModelsLoadPhase::downloading();
    models.startTracking();
    EXPECT_EQ(settled(), ReadinessState::downloading(0.0));
    clock->advance(9.0);
    EXPECT_EQ(settled(), ReadinessState::downloading(9.0 / 45.0));
    models.complete();
    models.phase = ModelsLoadPhase::ready();
    EXPECT_EQ(settled(), ReadinessState::ready());
}

TEST_F(AppReadinessServiceTest, ChangesOfTheManagersAndReactivationRecompute) {
    models.phase = ModelsLoadPhase::ready();
    defaults.set("hasCompletedOnboarding", true);
    microphone = false;
    EXPECT_EQ(settled(), ReadinessState::permissionMissing(Issue::microphoneDenied));
    microphone = true;  // granted in the desktop's settings
    EXPECT_EQ(settled(), ReadinessState::permissionMissing(Issue::microphoneDenied));
    notifications.post(std::string(ApplicationEvents::didBecomeActive));
    EXPECT_EQ(settled(), ReadinessState::ready());
    meetings.current = MeetingRecordingState::error("tap lost");
    meetings.stateChanged.emit(meetings.current);
    EXPECT_EQ(settled(), ReadinessState::meetingError("tap lost"));
    dictation.warmupError = "no encoder";
    dictation.modelWarmupErrorChanged.emit(dictation.warmupError);
    EXPECT_EQ(settled(), ReadinessState::modelFailed("no encoder"));
}

TEST_F(AppReadinessServiceTest, GracePeriodEndsFourSecondsAfterTheLatestStart) {
    auto& readiness = service();
    readiness.startGracePeriod();
    clock->advance(2.0);
    main.drain();
    readiness.startGracePeriod();
    clock->advance(3.9);
    main.drain();
    EXPECT_FALSE(readiness.gracePeriodElapsed.get());
    clock->advance(0.1);
    main.drain();
    EXPECT_TRUE(readiness.gracePeriodElapsed.get());
}

TEST_F(AppReadinessServiceTest, RetryClearsFailuresWarmsUpAndLoadsTheOptionalModelsInTurn) {
    testing::CapturedLog log;
    std::vector<std::string> order;
    loadDiarizer = [&] {
        order.push_back("diarizer");
        throw std::runtime_error("offline");
    };
    loadVad = [&] {
        order.push_back("vad");
        throw std::runtime_error("no model");
    };
    dictation.warmupError = "earlier failure";
    models.optionalWarmupFailures = {"Speaker diarization (old)"};
    service().retryModelLoad();
    EXPECT_EQ(calls, (CallLog{"clearModelWarmupError", "warmup quiet"}));
    EXPECT_TRUE(models.optionalWarmupFailures.get().empty());
    ASSERT_TRUE(main.runUntil([&] { return models.optionalWarmupFailures.get().size() == 2; }, 30.0));
    EXPECT_EQ(models.optionalWarmupFailures.get(),
              (std::vector<std::string>{"Speaker diarization (offline)", "Voice activity detection (no model)"}));
    EXPECT_EQ(order, (std::vector<std::string>{"diarizer", "vad"}));
    EXPECT_TRUE(log.anyContains("WARNING|models|Retry: diarizer load failed: offline"));
    EXPECT_TRUE(log.anyContains("WARNING|models|Retry: VAD load failed: no model"));
}

}  // namespace
}  // namespace quillmere
