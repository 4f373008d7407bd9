#include "Utilities/RateProbe.hpp"

#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogging.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace quillmere {

namespace {
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

RateProbe::RateProbe(std::string label, Clock clock)
    : label_(std::move(label)), clock_(clock ? std::move(clock) : Clock(monotonicSeconds)), windowStart_(clock_()) {}

void RateProbe::tick(std::optional<bool> didChange) {
    ++count_;
    if (didChange.value_or(false)) ++changed_;
    const double now = clock_();
    const double elapsed = now - windowStart_;
    if (elapsed >= 5.0) {
        if (auto line = summaryLine(label_, count_, changed_, elapsed)) {
            Log::ui().debug(*line);
        }
        count_ = 0;
        changed_ = 0;
        windowStart_ = now;
    }
}

std::optional<std::string> RateProbe::summaryLine(const std::string& label, std::int64_t count, std::int64_t changed,
                                                  double elapsed) {
    if (count <= 0 || !(elapsed > 0)) return std::nullopt;
    return fmt::format("⏱️  [rate:{}] n={} rate={:.1f}/s changed={} ({:.1f}%)", label, count,
                       static_cast<double>(count) / elapsed, changed,
                       static_cast<double>(changed) / static_cast<double>(count) * 100.0);
}

RateProbe& RateProbe::audioLevelRateProbe() {
    static RateProbe* probe = new RateProbe("updateAudioLevel");
    return *probe;
}

bool RateProbe::isActiveFor(const char* layoutProbeVariable, bool development, bool quiet, bool diagnosticLogging) {
    if (layoutProbeVariable && std::strcmp(layoutProbeVariable, "0") == 0) return false;
    if (development && !quiet) return true;
    return diagnosticLogging;
}

bool RateProbe::isActive() {
    static const bool active = isActiveFor(std::getenv("QUILLMERE_LAYOUT_PROBE"), Log::isDevelopment(), Log::isQuiet(),
                                           DiagnosticLogging::isEnabled());
    return active;
}

}  // namespace quillmere
