#pragma once

#include "App/AppServicePorts.hpp"

#include <functional>
#include <memory>

namespace quillmere {

class AlertPresenter;
class PreferenceStore;

// Decides whether the application may end now, must ask first, or ends once a meeting has been
// saved, discarded or processed; then shuts the process down in order. Main thread.
class TerminationController : public std::enable_shared_from_this<TerminationController> {
public:
    enum class TerminateReply { terminateNow, terminateCancel, terminateLater };

    static constexpr double kProcessingWaitLimit = 180.0;
    static constexpr double kProcessingPoll = 0.25;
    static constexpr double kSavePoll = 0.1;
    static constexpr double kDictationGrace = 0.5;

    struct Dependencies {
        MeetingRecorderPort* meetings = nullptr;  // none: the launch never created one
        DictationPort* dictation = nullptr;
        AlertPresenter* alerts = nullptr;
        // Ends the application after an answer of terminate-later (called once with true).
        std::function<void(bool)> replyToApplicationShouldTerminate;
        // Seconds on a monotonic clock; steady_clock when empty.
        std::function<double()> now;
    };

    // What the process stops on its way out, in order; empty steps are skipped.
    struct ShutdownSteps {
        std::function<void()> stopCarbonHotKeyMonitor;
        std::function<void()> stopGlobalHotKeyMonitor;
        std::function<void()> stopMaintenanceTimer;
        std::function<void()> invalidateBackupService;
        PreferenceStore* defaults = nullptr;
        // Flushes the diagnostic log with a time limit in seconds, when the sink exists.
        std::function<void(double)> flushDiagnosticLog;
    };

    explicit TerminationController(Dependencies dependencies);

    // While a prompt is open, or an earlier answer of terminate-later has not been replied to,
    // a further request starts nothing: the first one decides and replies once.
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate(const ShutdownSteps& steps);

private:
    double now() const;
    TerminateReply decide();
    void reply();
    void waitForProcessing(double deadline);
    void waitWhileStopping();

    Dependencies deps_;
    bool deciding_ = false;
    bool replyPending_ = false;
};

}  // namespace quillmere
