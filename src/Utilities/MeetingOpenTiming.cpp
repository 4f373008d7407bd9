#include "Utilities/MeetingOpenTiming.hpp"

#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogging.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

namespace quillmere::MeetingOpenTiming {

namespace {

struct State {
    std::optional<double> selectedAt;
    std::set<std::string> reportedStages;
    PaintCompletion paintCompletion;
    Clock clock;
    std::optional<bool> activeOverride;
};

State& state() {
    static State s;
    return s;
}

bool active() {
    if (state().activeOverride) return *state().activeOverride;
    static const bool value = (Log::isDevelopment() && !Log::isQuiet()) || DiagnosticLogging::isEnabled();
    return value;
}

constexpr double kLapseSeconds = 5.0;

}  // namespace

double now() {
    if (state().clock) return state().clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void markSelection() {
    if (!active()) return;
    state().selectedAt = now();
    state().reportedStages.clear();
}

std::optional<double> claimAnchor(const std::string& stage, double current) {
    auto& s = state();
    if (!s.selectedAt) return std::nullopt;
    if (!(current - *s.selectedAt < kLapseSeconds)) return std::nullopt;
    if (s.reportedStages.count(stage)) return std::nullopt;
    s.reportedStages.insert(stage);
    return s.selectedAt;
}

std::optional<double> millisecondsSinceSelection(double current) {
    auto& s = state();
    if (!s.selectedAt || !(current - *s.selectedAt < kLapseSeconds)) return std::nullopt;
    return (current - *s.selectedAt) * 1000.0;
}

void logWhenPainted(const std::string& stage, const std::string& detail) {
    if (!active()) return;
    auto anchor = claimAnchor(stage, now());
    if (!anchor) return;
    auto report = [stage, detail, start = *anchor] {
        const double ms = (now() - start) * 1000.0;
        Log::ui().debug([&] {
            return fmt::format("⏱️  [meetingOpen] {} painted {:.1f}ms after selection ({})", stage, ms, detail);
        });
    };
    if (state().paintCompletion) {
        state().paintCompletion(std::move(report));
    } else {
        report();
    }
}

void setPaintCompletion(PaintCompletion completion) { state().paintCompletion = std::move(completion); }
void setClock(Clock clock) { state().clock = std::move(clock); }
void setActiveForTesting(std::optional<bool> value) {
    state().activeOverride = value;
    if (!value) {
        state().selectedAt.reset();
        state().reportedStages.clear();
    }
}

}  // namespace quillmere::MeetingOpenTiming
