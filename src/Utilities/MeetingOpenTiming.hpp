#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillmere {

// Measures how long after the user selects a meeting in the history window its transcript and
// summary reach the screen. Main thread only. Does nothing unless debug lines are written
// (development mode without the quiet switch, or diagnostic logging on).
namespace MeetingOpenTiming {

// Seconds on one monotonic clock.
using Clock = std::function<double()>;
// Runs a block once the content just laid out has been painted (the view layer installs one
// that waits for the next paint; without one the block runs at once).
using PaintCompletion = std::function<void(std::function<void()>)>;

void markSelection();
// Writes "⏱️  [meetingOpen] <stage> painted <ms>ms after selection (<detail>)" after the
// next paint, at most once per stage per selection and only within 5 s of it.
void logWhenPainted(const std::string& stage, const std::string& detail);
// The selection time when `stage` may still be reported (and marks it reported), else nothing.
std::optional<double> claimAnchor(const std::string& stage, double now);
// (now - selection) x 1000 while a selection younger than 5 s exists; marks no stage.
std::optional<double> millisecondsSinceSelection(double now);

// For the view layer and tests.
void setPaintCompletion(PaintCompletion completion);
void setClock(Clock clock);
void setActiveForTesting(std::optional<bool> active);
double now();

}  // namespace MeetingOpenTiming
}  // namespace quillmere
