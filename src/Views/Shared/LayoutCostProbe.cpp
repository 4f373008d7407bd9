#include "Views/Shared/LayoutCostProbe.hpp"

#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogging.hpp"
#include "Utilities/HangContext.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace quillmere {

namespace {

std::function<void()>& contextRefreshSlot() {
    static std::function<void()> refresh;
    return refresh;
}

}  // namespace

double LayoutCostProbe::monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

LayoutCostProbe::LayoutCostProbe(std::string label, Clock clock)
    : label_(std::move(label)), clock_(clock ? std::move(clock) : Clock(monotonicSeconds)), windowStart_(clock_()) {}

void LayoutCostProbe::record(std::uint64_t nanos) {
    const double seconds = static_cast<double>(nanos) / 1e9;
    if (seconds >= outlierSeconds) {
        Log::ui().debug([&] {
            return fmt::format("⏱️  [layoutCost:{}] OUTLIER {:.0f}ms in a single super.layout()", label_,
                               seconds * 1000.0);
        });
    }
    samples_.push_back(seconds);
    const double now = clock_();
    const double elapsed = now - windowStart_;
    if (elapsed >= windowSeconds) flush(elapsed, now);
}

void LayoutCostProbe::flush(double elapsed, double now) {
    if (const auto& refresh = contextRefreshSlot()) refresh();
    HangContext::shared().set(contextKey(label_),
                              fmt::format("{:.0f}/s", static_cast<double>(samples_.size()) / elapsed));
    if (auto line = summaryLine(label_, samples_, elapsed)) Log::ui().debug(*line);
    samples_.clear();  // keeps its capacity for the next window
    windowStart_ = now;
}

std::optional<std::string> LayoutCostProbe::summaryLine(const std::string& label, std::vector<double> samples,
                                                        double elapsed) {
    if (samples.empty() || !(elapsed > 0)) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    const auto percentile = [&](double p) {
        const auto index = std::min(n - 1, static_cast<std::size_t>(p * static_cast<double>(n)));
        return samples[index] * 1000.0;
    };
    const double busy = std::accumulate(samples.begin(), samples.end(), 0.0) / elapsed * 100.0;
    return fmt::format("⏱️  [layoutCost:{}] n={} rate={:.1f}/s p50={:.1f}ms p90={:.1f}ms max={:.1f}ms busy={:.1f}%",
                       label, n, static_cast<double>(n) / elapsed, percentile(0.5), percentile(0.9),
                       samples.back() * 1000.0, busy);
}

bool LayoutCostProbe::isActiveFor(const char* layoutProbeVariable, bool development, bool quiet,
                                  bool diagnosticLogging) {
    if (layoutProbeVariable != nullptr && std::strcmp(layoutProbeVariable, "0") == 0) return false;
    if (development && !quiet) return true;
    return diagnosticLogging;
}

bool LayoutCostProbe::isActive() {
    static const bool active = isActiveFor(std::getenv("QUILLMERE_LAYOUT_PROBE"), Log::isDevelopment(), Log::isQuiet(),
                                           DiagnosticLogging::isEnabled());
    return active;
}

void LayoutCostProbe::setContextRefresh(std::function<void()> refresh) { contextRefreshSlot() = std::move(refresh); }

std::string LayoutCostProbe::contextKey(const std::string& label) {
    return "layoutRate[" + std::string(text::prefix(label, contextLabelLength)) + "]";
}

}  // namespace quillmere
