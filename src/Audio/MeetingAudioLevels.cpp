#include "Audio/MeetingAudioLevels.hpp"

#include "Core/MainQueue.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere {

MeetingAudioLevels::MeetingAudioLevels(MainQueue* mainQueue, std::shared_ptr<Clock> clock)
    : mainQueue_(mainQueue), clock_(clock ? std::move(clock) : Clock::steady()) {}

void MeetingAudioLevels::setCallback(Callback callback) {
    std::lock_guard lock(mutex_);
    if (!callback) state_.lastUpdateTime.reset();
    state_.callback = std::move(callback);
}

float MeetingAudioLevels::rms(const float* samples, std::size_t count) {
    if (!samples || count == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
}

float MeetingAudioLevels::clampLevel(float level) {
    const float capped = std::min(level, 1.0f);
    return capped >= 0 ? capped : 0.0f;  // NaN fails the comparison too
}

void MeetingAudioLevels::feedSystem(const float* samples, std::size_t count) {
    if (count < 1) return;
    const float level = clampLevel(rms(samples, count));
    std::lock_guard lock(mutex_);
    state_.lastSystemRms = level;
}

void MeetingAudioLevels::dispatch(float micRms) {
    Callback taken;
    float systemLevel = 0;
    {
        std::lock_guard lock(mutex_);
        if (!state_.callback) return;
        const auto now = clock_->now();
        if (state_.lastUpdateTime && now - *state_.lastUpdateTime < Clock::seconds(minimumUpdateInterval)) return;
        state_.lastUpdateTime = now;
        taken = state_.callback;
        systemLevel = state_.lastSystemRms;
    }
    MainQueue& main = mainQueue_ ? *mainQueue_ : MainQueue::shared();
    main.post([taken = std::move(taken), micRms, systemLevel] { taken(micRms, systemLevel); });
}

void MeetingAudioLevels::reset() {
    std::lock_guard lock(mutex_);
    state_.callback = nullptr;
    state_.lastUpdateTime.reset();
    state_.lastSystemRms = 0;
}

MeetingAudioLevels::State MeetingAudioLevels::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace quillmere
