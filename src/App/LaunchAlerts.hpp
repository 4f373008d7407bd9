#pragma once

#include "Core/Instant.hpp"
#include "Core/Uuid.hpp"
#include "System/AlertPresenter.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// A recording a previous run left behind, preserved for recovery.
struct ActiveMeetingRecoveryResult {
    Uuid meetingId;
    std::string title;
    Instant startTime;
    std::filesystem::path preservedDirectory;
    int preservedFileCount = 0;
};

// The two alerts the launch can raise: the offer to recover an interrupted recording and the
// warning that optional components failed to load. Main thread.
class LaunchAlerts : public std::enable_shared_from_this<LaunchAlerts> {
public:
    struct Dependencies {
        AlertPresenter* alerts = nullptr;
        std::function<bool()> hasCompletedOnboarding;
        // The models manager's answer: ready, and the optional components that failed.
        std::function<bool()> modelsReady;
        std::function<std::vector<std::string>()> optionalWarmupFailures;
        std::function<void()> retryModelLoad;
        // Queues the recovery import of a recoverable recording; false when none matches.
        std::function<bool(const Uuid& meetingId)> queueRecoveryImport;
        std::function<void(const std::optional<Uuid>& meeting)> showMeetings;
        std::function<void(const std::filesystem::path&)> revealInFileManager;
        // Long date, short time in the user's locale.
        std::function<std::string(const Instant&)> formatStartTime;
    };

    explicit LaunchAlerts(Dependencies dependencies);

    static AlertRequest optionalWarmupFailureAlert(const std::vector<std::string>& failures);
    static AlertRequest interruptedRecordingAlert(const ActiveMeetingRecoveryResult& recovery,
                                                  const std::string& formattedStartTime);

    // Tries after 5 s and, when that showed nothing, once more 10 s later.
    void scheduleOptionalWarmupFailureAlert(double firstDelay = 5.0, double secondDelay = 10.0);
    bool attemptOptionalWarmupAlert();
    void presentInterruptedRecordingAlert(const ActiveMeetingRecoveryResult& recovery);

private:
    Dependencies deps_;
};

}  // namespace quillmere
