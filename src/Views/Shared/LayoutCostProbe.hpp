#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Samples how long each layout pass of one hosting view takes and, once per window of at least
// 5 seconds, writes a summary line on the "ui" logger and publishes the view's layout rate into
// the hang-report context. Main thread only, like the view that owns it; the view calls
// `record` only while `isActive()`.
class LayoutCostProbe {
public:
    using Clock = std::function<double()>;  // seconds, monotonic

    static constexpr double windowSeconds = 5.0;
    static constexpr double outlierSeconds = 0.1;
    // How much of the root view's type name a hosting view passes as the label.
    static constexpr std::size_t labelLength = 48;
    // How much of the label names the view in the hang-report context.
    static constexpr std::size_t contextLabelLength = 20;

    explicit LayoutCostProbe(std::string label, Clock clock = {});

    // One layout pass took `nanos` nanoseconds.
    void record(std::uint64_t nanos);

    // "⏱️  [layoutCost:<label>] n=.. rate=../s p50=..ms p90=..ms max=..ms busy=..%", or nothing
    // for no samples or no time elapsed. `samples` in seconds, in any order.
    static std::optional<std::string> summaryLine(const std::string& label, std::vector<double> samples,
                                                  double elapsed);

    // Whether the layout probes run at all, settled once per process: never when
    // QUILLMERE_LAYOUT_PROBE is exactly "0"; otherwise in development mode without the quiet
    // switch, else when diagnostic logging is on.
    static bool isActive();
    static bool isActiveFor(const char* layoutProbeVariable, bool development, bool quiet, bool diagnosticLogging);

    // Called at every flush before the rate is published, so that the owner of a view (the
    // overlay window) can re-publish its own state beside it. Empty at start; main thread.
    static void setContextRefresh(std::function<void()> refresh);

    // The hang-report context key of a label: "layoutRate[<first 20 characters>]".
    static std::string contextKey(const std::string& label);

    static double monotonicSeconds();

    const std::string& label() const { return label_; }
    const std::vector<double>& samples() const { return samples_; }

private:
    void flush(double elapsed, double now);

    std::string label_;
    Clock clock_;
    std::vector<double> samples_;
    double windowStart_ = 0;
};

}  // namespace quillmere
