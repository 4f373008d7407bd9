#pragma once

#include "Audio/RollingAudioBuffer.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/SettledVoicedHoleRepair.hpp"
#include "Core/Clock.hpp"
#include "Core/Task.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// Repairs the voiced holes of a live meeting while it records: every poll interval each channel's
// next settled slice (well behind the captured audio and the worker's committed frontier) is read
// from the channel's rolling buffer, with earlier context, and handed to the channel's worker.
// Owned by the live meeting worker; paused during assistant briefings; cancelled before the
// workers finalize.
class LiveVoicedHoleScheduler {
public:
    // The channel's streaming worker, as the scheduler reaches it.
    class RepairWorker {
    public:
        virtual ~RepairWorker() = default;
        // The last committed token's frame × 0.08 s (0 with none), read on the worker's actor.
        virtual double committedFrontierSeconds() = 0;
        virtual SettledVoicedHoleRepair::Outcome
        repairSettledVoicedHoles(std::shared_ptr<const ChannelAudioSource> samples, double sourceBaseSeconds,
                                 double settledEnd,
                                 const std::function<bool(const SeamRepairCoordinator::RepairTarget&)>& skip) = 0;
    };
    struct Channel {
        std::string label;
        std::shared_ptr<RepairWorker> worker;
        std::shared_ptr<RollingAudioBuffer> buffer;  // buffer time: seconds since capture began
        double epochSeconds = 0;                     // buffer time at which the worker started
    };
    struct Summary {
        std::int64_t slicesRun = 0;
        std::int64_t holesAttempted = 0;
        std::int64_t tokensInserted = 0;
        bool operator==(const Summary&) const = default;
    };

    explicit LiveVoicedHoleScheduler(std::vector<Channel> channels, std::shared_ptr<Clock> clock = Clock::steady());
    ~LiveVoicedHoleScheduler();
    LiveVoicedHoleScheduler(const LiveVoicedHoleScheduler&) = delete;
    LiveVoicedHoleScheduler& operator=(const LiveVoicedHoleScheduler&) = delete;

    void start();
    void suspendForBriefing();
    void resumeAfterBriefing();
    void cancel();
    Summary summary() const;

    // Blocks until `count` ticks have run (skipped ones included) or the loop ended; for tests that
    // drive the scheduler on a manual clock.
    void waitForTicks(std::int64_t count) const;
    bool isRunning() const;

    static double frontierGuardSeconds();

private:
    struct ChannelState {
        std::string label;
        std::shared_ptr<RepairWorker> worker;
        std::shared_ptr<RollingAudioBuffer> buffer;
        double epochSeconds = 0;
        double cursorSeconds = 0;
        std::set<std::int64_t> attempted;
        std::int64_t slicesRun = 0;
        std::int64_t tokensInserted = 0;
    };
    struct Shared;

    static void pollLoop(const std::shared_ptr<Shared>& shared, Clock::TimePoint startedAt, std::stop_token stop);
    static void processChannel(const std::shared_ptr<Shared>& shared, std::size_t index);

    std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere
