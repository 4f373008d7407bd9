#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillmere {

// Counts calls of a hot path over windows of at least 5 seconds and writes one rate summary
// per window on the "ui" logger. Ticked from one thread only; callers tick only while
// `isActive()`.
class RateProbe {
public:
    using Clock = std::function<double()>;  // seconds, monotonic

    explicit RateProbe(std::string label, Clock clock = {});

    // Counts the call; only a present `true` counts as a change. Closes the window on the
    // first tick at or after 5 s.
    void tick(std::optional<bool> didChange = std::nullopt);

    // "⏱️  [rate:<label>] n=<count> rate=<r>/s changed=<changed> (<p>%)", or nothing when
    // there were no calls or no time passed.
    static std::optional<std::string> summaryLine(const std::string& label, std::int64_t count, std::int64_t changed,
                                                  double elapsed);

    // Evaluated once per process: the same switch as the layout probes (not when
    // QUILLMERE_LAYOUT_PROBE is "0"; otherwise in development mode without the quiet switch,
    // else when diagnostic logging is on).
    static bool isActive();
    static bool isActiveFor(const char* layoutProbeVariable, bool development, bool quiet, bool diagnosticLogging);
    // The one process-wide probe of audio-level updates ("updateAudioLevel").
    static RateProbe& audioLevelRateProbe();

    std::int64_t count() const { return count_; }
    std::int64_t changed() const { return changed_; }

private:
    std::string label_;
    Clock clock_;
    std::int64_t count_ = 0;
    std::int64_t changed_ = 0;
    double windowStart_ = 0;
};

}  // namespace quillmere
