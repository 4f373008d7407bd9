#pragma once

#include "Core/Clock.hpp"
#include "Core/SequenceChecker.hpp"
#include "Core/TimerHandle.hpp"
#include "Services/Published.hpp"
#include "Transcription/ModelsLoadPhase.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// What the models manager shows of its loading: the recognition models' phase, a fraction that
// creeps forward while they download, and the optional models that failed to load during a
// warm-up. Main thread only (checked). The fraction measures time, not bytes: it only shows that
// something is happening, and never reaches 1 before `complete()`.
class ModelsManagerProgress {
public:
    // Seconds over which the tracked fraction rises from 0 to 1, and the most it ever shows.
    static constexpr double totalDuration = 45.0;
    static constexpr double maxProgress = 0.99;
    static constexpr double tickInterval = 0.1;

    explicit ModelsManagerProgress(MainQueue& mainQueue);
    ModelsManagerProgress(const ModelsManagerProgress&) = delete;
    ModelsManagerProgress& operator=(const ModelsManagerProgress&) = delete;

    Published<double> progress;
    Published<ModelsLoadPhase> phase;
    // "Speaker diarization (...)", "Voice activity detection (...)": one per failed optional model.
    Published<std::vector<std::string>> optionalWarmupFailures;

    // Starts (or restarts from 0) the time-based fraction, ticking every 0.1 s on the main queue.
    void startTracking();
    // Stop tracking; the fraction shows 1 (complete) or 0 (reset). Neither touches the phase.
    void complete();
    void reset();

    bool isTracking() const { return startTime_.has_value(); }

private:
    void finish(double endValue);
    void tick();

    MainQueue& mainQueue_;
    SequenceChecker mainThread_{mainQueue_};
    std::optional<Clock::TimePoint> startTime_;
    TimerHandle updateTimer_;
};

}  // namespace quillmere
