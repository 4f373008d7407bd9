#include "Audio/AudioLogFormat.hpp"
#include "Audio/MicCaptureEngine.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

namespace quillmere {

namespace {
constexpr double retryDelaySeconds = 0.5;
}

// On the thread that noticed the change: log and hand off.
void MicCaptureEngine::onConfigurationChange() {
    Log::audio().warning(fmt::format("[{}] [MicCaptureEngine] AVAudioEngineConfigurationChange fired — input format or "
                                     "device changed mid-capture",
                                     workerName_));
    workQueue_.post([this] { recoverFromConfigChange(MicRecoveryBudget::Trigger::configChange); });
}

void MicCaptureEngine::recoverFromConfigChange(MicRecoveryBudget::Trigger trigger) {
    std::lock_guard lifecycle(lifecycleLock_);
    if (!isStarted_ || stopBarrierDone_) return;
    auto& logger = Log::audio();
    if (engine_->isRunning()) {
        logger.debug(fmt::format("[{}] [MicCaptureEngine] config change with engine still running — no restart needed",
                                 workerName_));
        return;
    }
    const auto admission = recoveryBudget_.admit(trigger, uptimeSeconds());
    if (!admission.admitted) {
        logger.debug(fmt::format(
            "[{}] [MicCaptureEngine] config change ignored — recovery budget spent for this episode", workerName_));
        return;
    }
    const int attempt = admission.attempt;
    if (tapInstalled_) {
        engine_->removeTap();
        tapInstalled_ = false;
    }
    const auto format = engine_->inputFormat();
    std::unique_ptr<MicFormatConverter> converter;
    if (format.sampleRate > 0 && format.channels > 0) converter = makeConverter(format);
    if (!converter) {
        logger.warning(fmt::format("[{}] [MicCaptureEngine] recovery attempt {}: no usable input format yet — retrying",
                                   workerName_, attempt));
        scheduleRecoveryRetryOrGiveUp();
        return;
    }
    {
        std::lock_guard state(stateLock_);
        sourceFormat_ = format;
        formatConverter_ = std::move(converter);
    }
    try {
        installInputTap(format);
        tapInstalled_ = true;
        engine_->start();
    } catch (const std::exception& error) {
        if (tapInstalled_) {
            engine_->removeTap();
            tapInstalled_ = false;
        }
        logger.error(fmt::format("[{}] [MicCaptureEngine] recovery attempt {} failed to restart engine: {}",
                                 workerName_, attempt, error.what()));
        scheduleRecoveryRetryOrGiveUp();
        return;
    }
    recoveryBudget_ = MicRecoveryBudget{};
    const auto name = defaultInputDeviceName(*hardware_);
    const auto uid = defaultInputDeviceUID(*hardware_);
    {
        std::lock_guard state(stateLock_);
        switchStamper_.recoveryPending = true;
        switchStamper_.recoveredDeviceName = name;
        switchStamper_.recoveredDeviceUID = uid;
    }
    logger.warning(fmt::format(
        "[{}] [MicCaptureEngine] RECOVERED from configuration change — engine restarted (attempt "
        "{}, device={}, format={}Hz/{}ch)",
        workerName_, attempt, name.value_or("unknown"), AudioLogFormat::number(format.sampleRate), format.channels));
}

// With the lifecycle lock held.
void MicCaptureEngine::scheduleRecoveryRetryOrGiveUp() {
    if (recoveryBudget_.attempts > MicRecoveryBudget::maxAttempts - 1) {
        Log::audio().error(fmt::format(
            "[{}] [MicCaptureEngine] mic capture LOST — could not restart after configuration change (3 attempts); mic "
            "channel will be silent until the device changes again",
            workerName_));
        if (!recoveryBudget_.lostReported) {
            recoveryBudget_.lostReported = true;
            if (onCaptureLost) {
                onCaptureLost(
                    "The microphone stopped delivering audio after an input-device change and could not be restarted.");
            }
        }
        return;
    }
    workQueue_.postAfter(retryDelaySeconds, [this] { recoverFromConfigChange(MicRecoveryBudget::Trigger::retry); });
}

}  // namespace quillmere
