#pragma once

#include "Core/Clock.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmere {

class MainQueue;

// The two live level bars of a recording: the system side only stores its latest level, the
// microphone side paces the updates (at most 60 a second), each carrying the microphone level
// and the system level most recently stored. Updates reach the callback on the main queue.
class MeetingAudioLevels {
public:
    using Callback = std::function<void(float micLevel, float systemLevel)>;

    struct State {
        Callback callback;
        std::optional<Clock::TimePoint> lastUpdateTime;
        float lastSystemRms = 0;
    };

    static constexpr double minimumUpdateInterval = 1.0 / 60.0;

    // The process's main queue and the steady clock when not given.
    explicit MeetingAudioLevels(MainQueue* mainQueue = nullptr, std::shared_ptr<Clock> clock = nullptr);
    MeetingAudioLevels(const MeetingAudioLevels&) = delete;
    MeetingAudioLevels& operator=(const MeetingAudioLevels&) = delete;

    // Clearing the callback also forgets the last update, so the next one is handed out at once.
    void setCallback(Callback callback);
    // From the system capture thread; a block without samples leaves the stored level alone.
    void feedSystem(const float* samples, std::size_t count);
    // From the microphone capture thread; passes `micRms` on as given.
    void dispatch(float micRms);
    // The cancel path: no callback, no last update, system level 0.
    void reset();

    State snapshot() const;

    // Root mean square of `count` samples, unclamped (0 for none).
    static float rms(const float* samples, std::size_t count);
    // Clamped to [0, 1]; NaN and negatives become 0.
    static float clampLevel(float level);

private:
    MainQueue* mainQueue_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace quillmere
