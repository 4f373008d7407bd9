#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class MainQueue;

// What one watchdog tick decided.
struct TickAction {
    enum class Kind { sendBeat, wait, reportHang };
    Kind kind = Kind::wait;
    std::int64_t stalledMs = 0;  // reportHang only

    bool operator==(const TickAction&) const = default;
};

// The heartbeat state; touched only on the watchdog's queue.
struct HangSentinelCore {
    bool beatPending = false;
    double beatSentAt = 0;  // seconds since 2001-01-01 UTC
    bool reported = false;

    TickAction tick(double now, std::int64_t thresholdMs);
};

// Watches the main thread from a background queue: every half second it posts a heartbeat to the
// main queue or checks how long the last one has waited. A heartbeat late by more than the
// threshold gets the main thread's stack logged with the hang context, and (at most every five
// minutes) a telemetry event; when it finally runs, the length of the stall is logged.
class MainThreadHangSentinel {
public:
    static constexpr int captureCapacity = 64;

    struct Options {
        // Read from QUILLMERE_MAIN_WATCHDOG and QUILLMERE_MAIN_WATCHDOG_MS when not given.
        std::optional<std::string> watchdogSwitch;
        std::optional<std::string> thresholdText;
        MainQueue* mainQueue = nullptr;  // the process's main queue when null
        // Seconds since 2001-01-01 UTC; the wall clock when empty.
        std::function<double()> now;
        // The hang context for a given system uptime; nullopt while it cannot be read.
        std::function<std::optional<std::string>(double uptime)> hangContext;
        // Reports an event; the telemetry service's signal when empty.
        std::function<void(const std::string&, const std::map<std::string, std::string>&)> signal;
        // False leaves the ticks to `checkAt` (tests drive the clock themselves).
        bool runsTimer = true;
    };

    // The process's sentinel, configured from the environment.
    static MainThreadHangSentinel& shared();

    explicit MainThreadHangSentinel(Options options);
    ~MainThreadHangSentinel();
    MainThreadHangSentinel(const MainThreadHangSentinel&) = delete;
    MainThreadHangSentinel& operator=(const MainThreadHangSentinel&) = delete;

    // On the main thread only (anything else stops the process); a second call does nothing.
    void start();
    bool isRunning() const;
    std::int64_t thresholdMs() const;

    // QUILLMERE_MAIN_WATCHDOG_MS's rule: a decimal integer with an optional sign, else 2000.
    static std::int64_t parseThreshold(const std::optional<std::string>& text);

    // One tick as the timer runs it, on the watchdog's queue, with `now` in place of the clock.
    void checkAt(double now);
    // Waits until the watchdog's queue has run everything posted to it so far.
    void waitUntilIdle();

    // The stack of thread `tid` of this process, symbolicated, innermost first; empty when it
    // cannot be captured. `buffer` holds `capacity` addresses and is the only memory written
    // while the thread is stopped.
    static std::vector<std::string> captureBacktrace(pid_t tid, std::uint64_t* buffer, int capacity);
    static std::string symbolicate(std::uint64_t address);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere
