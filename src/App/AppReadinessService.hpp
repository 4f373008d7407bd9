#pragma once

#include "App/ReadinessState.hpp"
#include "Core/SequenceChecker.hpp"
#include "Core/Signal.hpp"
#include "Services/Published.hpp"
#include "System/PermissionManager.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {

class DictationPort;
class MainQueue;
class MeetingRecorderPort;
class ModelsManagerProgress;
class NotificationCenter;
class PreferenceStore;

// Whether the application can record, for the status panel: the recognition models' phase, the
// dictation warm-up's failure, the permissions (once onboarding is complete) and the meeting
// recorder's error, condensed into one published state that is recomputed on the main queue
// whenever one of them changes or the application becomes active. Also runs the launch's 4 s
// grace period and the retry of failed model loads. Main thread only (checked).
class AppReadinessService {
public:
    struct Inputs {
        ModelsManagerProgress* models = nullptr;  // ModelsManager::shared().progress()
        // The managers, once their subsystems exist; none reads as no warm-up error and no
        // meeting error.
        DictationPort* dictation = nullptr;
        MeetingRecorderPort* meetings = nullptr;
        PreferenceStore* defaults = nullptr;         // AppDefaults::standard()
        std::function<bool()> microphoneAuthorized;  // the permission manager's
        std::function<std::optional<PermissionManager::PermissionStatus>()> systemAudioStatus;  // cached only
        // The optional model loads of a retry, each throwing its load's error.
        std::function<void()> loadDiarizerModels;     // ModelsManager::shared().getOfflineDiarizerModels
        std::function<void()> loadVadModel;           // ModelsManager::shared().getVadManager
        MainQueue* mainQueue = nullptr;               // MainQueue::shared()
        NotificationCenter* notifications = nullptr;  // NotificationCenter::shared()
    };

    static constexpr double gracePeriodSeconds = 4.0;

    // The process's service; `configureShared` (at launch, before the first use) hands it the
    // managers; without it the models manager's progress, the standard defaults and the
    // permission manager are read, and there is no dictation or meeting manager.
    static AppReadinessService& shared();
    static void configureShared(Inputs inputs);

    explicit AppReadinessService(Inputs inputs);
    ~AppReadinessService();
    AppReadinessService(const AppReadinessService&) = delete;
    AppReadinessService& operator=(const AppReadinessService&) = delete;

    Published<ReadinessState> state;
    Published<bool> gracePeriodElapsed;

    // gracePeriodElapsed turns true 4 s after the latest call.
    void startGracePeriod();
    // Clears the recorded failures and loads the models again: the dictation warm-up, then the
    // diarizer and the voice-activity models one after the other off the main thread.
    void retryModelLoad();

    ReadinessState computeState() const;

private:
    void setupSubscriptions();
    // Recomputes on the main queue, after the change that asked for it has taken effect.
    void scheduleRecompute();

    Inputs inputs_;
    SequenceChecker mainThread_{inputs_.mainQueue ? *inputs_.mainQueue : MainQueue::shared()};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<SignalConnection> cancellables_;
    std::uint64_t gracePeriodGeneration_ = 0;
};

}  // namespace quillmere
