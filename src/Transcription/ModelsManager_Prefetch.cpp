#include "Transcription/ModelsManager.hpp"

#include "Core/Cancellation.hpp"
#include "Core/MainQueue.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillmere {

namespace {

constexpr double kPrefetchInitialDelay = 120.0;
constexpr double kIdleCheckInterval = 600.0;
constexpr int kWaitBudget = 24;
constexpr std::int64_t kLowDiskLimit = 2147483647;  // at most this many bytes free blocks

const sonwright::ParakeetEncoderPrecision kTarget = sonwright::ParakeetEncoderPrecision::int8V2;

}  // namespace

std::optional<std::string> ModelsManager::meetingActivity(const MeetingRecordingState& state) {
    struct Text {
        std::optional<std::string> operator()(const MeetingRecordingState::Idle&) const { return std::nullopt; }
        std::optional<std::string> operator()(const MeetingRecordingState::Starting&) const { return "starting"; }
        std::optional<std::string> operator()(const MeetingRecordingState::Recording&) const { return "recording"; }
        std::optional<std::string> operator()(const MeetingRecordingState::Stopping&) const { return "stopping"; }
        std::optional<std::string> operator()(const MeetingRecordingState::Error& error) const {
            return "error(\"" + error.message + "\")";
        }
    };
    return std::visit(Text{}, state.value);
}

std::optional<std::string> ModelsManager::backgroundModelWorkBlockedReason(bool needsNetwork,
                                                                           const BackgroundWorkSignals& signals) {
    if (needsNetwork) {
        if (!signals.isConnected()) return "offline";
        if (signals.isExpensive()) return "expensive network (hotspot)";
        if (signals.isConstrained()) return "Low Data Mode";
    }
    const auto free = signals.freeBytes();
    if (!free) return "free-disk query failed";
    if (*free <= kLowDiskLimit) return "low disk (" + std::to_string(*free / 1048576) + " MB free)";
    if (const auto meeting = signals.meetingActivity()) return "meeting " + *meeting;
    if (signals.voiceInputActive()) return "voice input active";
    if (signals.postStopProcessing() >= 1) return "post-stop meeting processing";
    if (signals.memoryPressure()) return "memory pressure";
    return std::nullopt;
}

void ModelsManager::scheduleEncoderPrefetchIfNeeded() {
    if (!deps_.encoderSelection.prefetchWanted()) return;
    std::lock_guard lock(mutex_);
    // Once per process (a re-download clears it): a finished run stays in place.
    if (closing_ || encoderPrefetchTask_.valid()) return;
    encoderPrefetchTask_ =
        Task<void>::run([this](std::stop_token stop) { (void)runEncoderPrefetch(kPrefetchInitialDelay, stop); });
}

bool ModelsManager::prefetchTargetEncoderNow(const std::stop_token& stop) { return runEncoderPrefetch(0, stop); }

bool ModelsManager::runEncoderPrefetch(double initialDelay, const std::stop_token& stop) {
    auto& selection = deps_.encoderSelection;
    const auto modelsDirectory = deps_.asr.modelFolder();
    if (initialDelay > 0) {
        try {
            sleepFor(initialDelay, stop, *deps_.clock);
        } catch (const CancellationError&) {
            // The idle-window wait below notices the cancellation.
        }
    }
    if (selection.targetReady()) return true;
    int waitsUsed = 0;
    if (!awaitIdleWindow("download", true, waitsUsed, stop)) return false;
    const auto start = deps_.clock->now();
    try {
        deps_.retry(
            3, 5000, 60000, "ASREncoder.prefetch",
            [](const std::exception_ptr& error) { return RetryWithBackoff::isTransientURLError(error); },
            [&] { (void)deps_.asr.download(kTarget, nullptr, stop); }, stop);
    } catch (...) {
        selection.removePartialTarget(modelsDirectory);
        Log::models().warning("encoder prefetch failed, the next launch retries: " +
                                  localizedDescription(std::current_exception()),
                              true);
        return false;
    }
    const std::string encoderName = kTarget.encoderFileName();
    if (!deps_.asr.modelsExist(modelsDirectory, kTarget)) {
        Log::models().warning("encoder prefetch finished but " + encoderName + " is not present", true);
        return false;
    }
    if (!awaitIdleWindow("verification", false, waitsUsed, stop)) return false;
    try {
        selection.verifyEncoder(modelsDirectory / encoderName);
    } catch (...) {
        const auto error = std::current_exception();
        if (sonwright::RetryPolicy::isCancellation(error)) return false;
        Log::models().warning("encoder prefetch: " + encoderName +
                                  " downloaded but failed to load: " + localizedDescription(error),
                              true);
        selection.recordVerificationFailure(modelsDirectory);
        return false;
    }
    selection.markTargetReady();
    const double seconds = std::chrono::duration<double>(deps_.clock->now() - start).count();
    Log::models().info(fmt::format("\u2B07\uFE0F Prefetched {} encoder in {:.1f}s; it loads on the next launch",
                                   kTarget.rawValue(), seconds));
    return true;
}

std::optional<std::optional<std::string>> ModelsManager::askMainThread(bool needsNetwork,
                                                                       const std::stop_token& stop) const {
    struct Answer {
        std::mutex mutex;
        std::condition_variable_any cv;
        bool done = false;
        std::optional<std::string> reason;
    };
    auto answer = std::make_shared<Answer>();
    const bool posted = deps_.mainQueue->post([answer, needsNetwork, signals = deps_.backgroundWork] {
        auto reason = backgroundModelWorkBlockedReason(needsNetwork, signals);
        {
            std::lock_guard lock(answer->mutex);
            answer->reason = std::move(reason);
            answer->done = true;
        }
        answer->cv.notify_all();
    });
    if (!posted) return std::nullopt;
    std::unique_lock lock(answer->mutex);
    answer->cv.wait(lock, stop, [&] { return answer->done; });
    if (!answer->done) return std::nullopt;
    return answer->reason;
}

bool ModelsManager::awaitIdleWindow(const std::string& purpose, bool needsNetwork, int& waitsUsed,
                                    const std::stop_token& stop) {
    while (true) {
        if (waitsUsed > kWaitBudget - 1) {
            Log::models().info("encoder prefetch: no idle window for the " + purpose +
                               " this session, the next launch retries");
            return false;
        }
        if (stop.stop_requested()) return false;
        std::optional<std::string> reason;
        bool loading = false;
        {
            std::lock_guard lock(mutex_);
            loading = asr_.loading != nullptr;
        }
        if (loading) {
            reason = "ASR model load/download in flight";
        } else {
            const auto answer = askMainThread(needsNetwork, stop);
            if (!answer) return false;  // cancelled while the main thread was busy
            reason = *answer;
        }
        if (!reason) return true;
        ++waitsUsed;
        Log::models().debug([&] {
            return "\u23F1\uFE0F  [encoderPrefetch] " + purpose + " deferred (" + *reason + "), wait " +
                   std::to_string(waitsUsed) + "/" + std::to_string(kWaitBudget);
        });
        try {
            sleepFor(kIdleCheckInterval, stop, *deps_.clock);
        } catch (const CancellationError&) {
            // The next turn sees the cancellation.
        }
    }
}

}  // namespace quillmere
