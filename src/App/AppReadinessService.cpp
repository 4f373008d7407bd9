#include "App/AppReadinessService.hpp"

#include "App/AppServicePorts.hpp"
#include "Core/MainQueue.hpp"
#include "Core/NotificationCenter.hpp"
#include "Core/Task.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "System/ApplicationEvents.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Transcription/ModelsManagerProgress.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <mutex>

namespace quillmere {

namespace {

std::optional<AppReadinessService::Inputs>& pendingInputs() {
    static std::optional<AppReadinessService::Inputs> inputs;
    return inputs;
}

std::string describe(const std::exception_ptr& error) { return ModelsManager::localizedDescription(error); }

}  // namespace

AppReadinessService& AppReadinessService::shared() {
    static AppReadinessService* service = new AppReadinessService(pendingInputs().value_or(Inputs{}));
    return *service;
}

void AppReadinessService::configureShared(Inputs inputs) { pendingInputs() = std::move(inputs); }

AppReadinessService::AppReadinessService(Inputs inputs) : inputs_(std::move(inputs)) {
    if (!inputs_.models) inputs_.models = &ModelsManager::shared().progress();
    if (!inputs_.defaults) inputs_.defaults = &AppDefaults::standard();
    if (!inputs_.microphoneAuthorized) {
        inputs_.microphoneAuthorized = [] { return PermissionManager::shared().isMicrophoneAuthorized(); };
    }
    if (!inputs_.systemAudioStatus) {
        inputs_.systemAudioStatus = [] { return PermissionManager::shared().cachedSystemAudioStatus(); };
    }
    if (!inputs_.loadDiarizerModels) {
        inputs_.loadDiarizerModels = [] { (void)ModelsManager::shared().getOfflineDiarizerModels(); };
    }
    if (!inputs_.loadVadModel) inputs_.loadVadModel = [] { (void)ModelsManager::shared().getVadManager(); };
    if (!inputs_.mainQueue) inputs_.mainQueue = &MainQueue::shared();
    if (!inputs_.notifications) inputs_.notifications = &NotificationCenter::shared();
    state = ReadinessState::warming();
    gracePeriodElapsed = false;
    setupSubscriptions();
}

AppReadinessService::~AppReadinessService() { *alive_ = false; }

ReadinessState AppReadinessService::computeState() const {
    const ModelsLoadPhase& phase = inputs_.models->phase.get();
    if (phase.kind() == ModelsLoadPhase::Kind::failed) return ReadinessState::modelFailed(phase.failureText());
    if (inputs_.dictation) {
        if (auto error = inputs_.dictation->modelWarmupError()) return ReadinessState::modelFailed(*error);
    }
    if (inputs_.defaults->boolForKey(PreferencesKey::Keys::hasCompletedOnboarding)) {
        if (!inputs_.microphoneAuthorized()) {
            return ReadinessState::permissionMissing(ReadinessState::PermissionIssue::microphoneDenied);
        }
        if (const auto systemAudio = inputs_.systemAudioStatus();
            systemAudio && *systemAudio != PermissionManager::PermissionStatus::authorized) {
            return ReadinessState::permissionMissing(ReadinessState::PermissionIssue::systemAudioDenied);
        }
    }
    if (inputs_.meetings) {
        const auto recorder = inputs_.meetings->state();
        if (const auto* error = std::get_if<MeetingRecordingState::Error>(&recorder.value)) {
            return ReadinessState::meetingError(error->message);
        }
    }
    switch (phase.kind()) {
    case ModelsLoadPhase::Kind::ready:
        return ReadinessState::ready();
    case ModelsLoadPhase::Kind::downloading:
        return ReadinessState::downloading(inputs_.models->progress.get());
    default:
        return ReadinessState::warming();
    }
}

void AppReadinessService::scheduleRecompute() {
    inputs_.mainQueue->post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        state = computeState();
    });
}

void AppReadinessService::setupSubscriptions() {
    cancellables_.push_back(inputs_.models->phase.changed.connect([this](const auto&) { scheduleRecompute(); }));
    cancellables_.push_back(inputs_.models->progress.changed.connect([this](const auto&) { scheduleRecompute(); }));
    if (inputs_.dictation) {
        cancellables_.push_back(
            inputs_.dictation->modelWarmupErrorChanged.connect([this](const auto&) { scheduleRecompute(); }));
    }
    if (inputs_.meetings) {
        cancellables_.push_back(inputs_.meetings->stateChanged.connect([this](const auto&) { scheduleRecompute(); }));
    }
    cancellables_.push_back(inputs_.notifications->addObserver(std::string(ApplicationEvents::didBecomeActive),
                                                               [this](const Notification&) { scheduleRecompute(); }));
    // The current values, as subscriptions that replay them would deliver.
    scheduleRecompute();
}

void AppReadinessService::startGracePeriod() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    const std::uint64_t generation = ++gracePeriodGeneration_;
    gracePeriodElapsed = false;
    inputs_.mainQueue->postAfter(gracePeriodSeconds, [this, generation, alive = std::weak_ptr<bool>(alive_)] {
        // A newer call replaced this period.
        if (alive.expired() || generation != gracePeriodGeneration_) return;
        gracePeriodElapsed = true;
        state = computeState();
    });
}

void AppReadinessService::retryModelLoad() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (inputs_.dictation) {
        inputs_.dictation->clearModelWarmupError();
        inputs_.dictation->requestModelWarmup(false);
    } else {
        Log::models().notice("Model warm-up retry: dictation engine not built yet");
    }
    inputs_.models->optionalWarmupFailures = std::vector<std::string>{};
    auto* mainQueue = inputs_.mainQueue;
    const auto append = [mainQueue, alive = std::weak_ptr<bool>(alive_), models = inputs_.models](std::string entry) {
        mainQueue->post([alive, models, entry = std::move(entry)] {
            if (alive.expired()) return;
            auto failures = models->optionalWarmupFailures.get();
            failures.push_back(entry);
            models->optionalWarmupFailures = std::move(failures);
        });
    };
    Task<void>::run([loadDiarizer = inputs_.loadDiarizerModels, loadVad = inputs_.loadVadModel, append] {
        try {
            loadDiarizer();
        } catch (...) {
            const std::string description = describe(std::current_exception());
            Log::models().warning("Retry: diarizer load failed: " + description, true);
            append("Speaker diarization (" + description + ")");
        }
        try {
            loadVad();
        } catch (...) {
            const std::string description = describe(std::current_exception());
            Log::models().warning("Retry: VAD load failed: " + description, true);
            append("Voice activity detection (" + description + ")");
        }
    });
}

}  // namespace quillmere
