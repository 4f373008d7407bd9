#include "Services/MemoryPressureMonitor.hpp"

#include "Platform/Kernel/ProcessMemory.hpp"
#include "Services/TelemetryService.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/MemoryFootprint.hpp"

#include <chrono>
#include <vector>

namespace quillmere {

MemoryPressureMonitor& MemoryPressureMonitor::shared() {
    static MemoryPressureMonitor* monitor = new MemoryPressureMonitor(Dependencies{});
    return *monitor;
}

MemoryPressureMonitor::MemoryPressureMonitor(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      queue_("app.quillmere.memory-pressure", deps_.clock ? deps_.clock : Clock::steady()) {
    if (!deps_.source) deps_.source = std::make_shared<kernel::LinuxMemoryPressureSource>();
    if (!deps_.clock) deps_.clock = Clock::steady();
    if (!deps_.footprintMegabytes) deps_.footprintMegabytes = [] { return MemoryFootprint::currentMegabytes(); };
    if (!deps_.relieveHeap) deps_.relieveHeap = [] { return kernel::releaseFreeHeapMemory(); };
    if (!deps_.signal) {
        deps_.signal = [](const std::string& event, const std::map<std::string, std::string>& properties) {
            TelemetryService::shared().signal(event, properties);
        };
    }
}

MemoryPressureMonitor::~MemoryPressureMonitor() {
    // The source's thread hands events to the queue: stop it before the queue goes.
    deps_.source.reset();
    queue_.shutdown();
}

void MemoryPressureMonitor::start() {
    std::call_once(started_, [this] {
        deps_.source->start([this](kernel::MemoryPressureLevel event) {
            try {
                queue_.sync([&] { handleEvent(event); });
            } catch (const QueueShutDownError&) {
                // Going away: the event no longer matters.
            }
        });
        Log::system().debug([&] {
            return "\U0001F9E0 MemoryPressureMonitor started (footprint " + std::to_string(deps_.footprintMegabytes()) +
                   " MB)";
        });
    });
}

void MemoryPressureMonitor::registerCriticalHandler(const Uuid& id, Handler handler) {
    std::lock_guard lock(handlersLock_);
    handlers_[id] = std::move(handler);
}

void MemoryPressureMonitor::unregisterCriticalHandler(const Uuid& id) {
    std::lock_guard lock(handlersLock_);
    handlers_.erase(id);
}

bool MemoryPressureMonitor::pressureShrinkActive() { return shared().shrinkActive(); }

bool MemoryPressureMonitor::isExtractionAbortPressureActive(Clock::TimePoint now) {
    return shared().extractionAbortPressureActive(now);
}

bool MemoryPressureMonitor::isExtractionAbortPressureActive() {
    auto& monitor = shared();
    return monitor.extractionAbortPressureActive(monitor.deps_.clock->now());
}

bool MemoryPressureMonitor::shrinkActive() const {
    std::lock_guard lock(shrinkLock_);
    return pressureShrinkSince_.has_value();
}

bool MemoryPressureMonitor::extractionAbortPressureActive(Clock::TimePoint now) const {
    std::lock_guard lock(shrinkLock_);
    return pressureShrinkSince_ && now - *pressureShrinkSince_ < Clock::seconds(extractionAbortWindow);
}

void MemoryPressureMonitor::handleEvent(kernel::MemoryPressureLevel event) {
    if (event == kernel::MemoryPressureLevel::normal) {
        bool wasActive = false;
        {
            std::lock_guard lock(shrinkLock_);
            wasActive = pressureShrinkSince_.has_value();
            pressureShrinkSince_.reset();
        }
        if (wasActive) {
            Log::system().debug("\U0001F9E0 Memory pressure back to normal \u2014 extraction batch restored");
        }
        return;
    }
    const bool critical = event == kernel::MemoryPressureLevel::critical;
    const std::int64_t footprint = deps_.footprintMegabytes();
    Log::system().warning("\U0001F9E0 Memory pressure " + std::string(critical ? "CRITICAL" : "warning") +
                              " \u2014 footprint " + std::to_string(footprint) + " MB",
                          true);
    if (!critical) return;
    const std::uint64_t released = deps_.relieveHeap();
    {
        std::lock_guard lock(shrinkLock_);
        pressureShrinkSince_ = deps_.clock->now();
    }
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(handlersLock_);
        handlers.reserve(handlers_.size());
        for (const auto& [id, handler] : handlers_) handlers.push_back(handler);
    }
    Log::system().warning("\U0001F9E0 CRITICAL relief: malloc_trim returned " + std::to_string(released) +
                              " bytes; invoking " + std::to_string(handlers.size()) +
                              " shed handler(s) + extraction batch shrink (footprint " + std::to_string(footprint) +
                              " \u2192 " + std::to_string(deps_.footprintMegabytes()) + " MB)",
                          true);
    for (const auto& handler : handlers) handler();
    const auto now = deps_.clock->now();
    if (lastTelemetryAt_ && now - *lastTelemetryAt_ < Clock::seconds(telemetryMinInterval)) return;
    lastTelemetryAt_ = now;
    deps_.signal("system.memory.pressure", {{"footprint_mb", std::to_string(footprint)}});
}

}  // namespace quillmere
