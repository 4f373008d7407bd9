#pragma once

#include "Core/Clock.hpp"
#include "Core/SerialQueue.hpp"
#include "Core/Uuid.hpp"
#include "Platform/Kernel/MemoryPressure.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillmere {

// Listens to the machine's memory pressure for the whole process. Every warning or critical
// event is logged with the footprint; a critical one hands free heap memory back to the system,
// calls the shed handlers other parts registered (live embedding schedulers drop their caches)
// and sets the shrink state that memory-heavy work polls until the pressure is normal again; it
// also sends a telemetry signal, at most one per 300 s. Lives here rather than in Utilities
// because it reports through the telemetry service.
class MemoryPressureMonitor {
public:
    using Handler = std::function<void()>;
    using TelemetrySignal = std::function<void(const std::string&, const std::map<std::string, std::string>&)>;

    struct Dependencies {
        std::shared_ptr<kernel::MemoryPressureSource> source;  // pressure-stall triggers, else /proc/meminfo
        std::shared_ptr<Clock> clock;                          // the steady clock
        std::function<std::int64_t()> footprintMegabytes;      // MemoryFootprint::currentMegabytes
        std::function<std::uint64_t()> relieveHeap;            // kernel::releaseFreeHeapMemory
        TelemetrySignal signal;                                // TelemetryService::shared().signal
    };

    static constexpr double telemetryMinInterval = 300.0;
    static constexpr double extractionAbortWindow = 120.0;

    // Made on first use; listens once started.
    static MemoryPressureMonitor& shared();

    explicit MemoryPressureMonitor(Dependencies dependencies);
    ~MemoryPressureMonitor();
    MemoryPressureMonitor(const MemoryPressureMonitor&) = delete;
    MemoryPressureMonitor& operator=(const MemoryPressureMonitor&) = delete;

    // Starts listening (once; later calls do nothing).
    void start();

    // A handler is called on the monitor's queue at each critical event; the same identifier
    // replaces it. Any thread.
    void registerCriticalHandler(const Uuid& id, Handler handler);
    void unregisterCriticalHandler(const Uuid& id);

    // The process-wide shrink state (the shared monitor's): set by a critical event, cleared by
    // a normal one.
    static bool pressureShrinkActive();
    // True within 120 s of the latest critical event while the shrink state holds. `now` is on
    // the steady clock.
    static bool isExtractionAbortPressureActive(Clock::TimePoint now);
    static bool isExtractionAbortPressureActive();

    // The same of this monitor.
    bool shrinkActive() const;
    bool extractionAbortPressureActive(Clock::TimePoint now) const;

private:
    void handleEvent(kernel::MemoryPressureLevel event);

    Dependencies deps_;
    std::optional<Clock::TimePoint> lastTelemetryAt_;  // the queue's only
    mutable std::mutex handlersLock_;
    std::unordered_map<Uuid, Handler> handlers_;
    mutable std::mutex shrinkLock_;
    std::optional<Clock::TimePoint> pressureShrinkSince_;
    std::once_flag started_;
    SerialQueue queue_;
};

}  // namespace quillmere
