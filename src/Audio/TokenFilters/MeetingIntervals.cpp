#include "Audio/TokenFilters/MeetingIntervals.hpp"

#include <algorithm>
#include <unordered_set>

namespace quillmere {

std::vector<TimeInterval> MeetingIntervals::coalesceIntervals(std::vector<TimeInterval> intervals, double gapMerge) {
    if (intervals.empty()) return {};
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const TimeInterval& a, const TimeInterval& b) { return a.start < b.start; });
    std::vector<TimeInterval> merged{intervals.front()};
    for (std::size_t i = 1; i < intervals.size(); ++i) {
        auto& last = merged.back();
        if (intervals[i].start <= last.end + gapMerge) {
            last.end = std::max(last.end, intervals[i].end);
        } else {
            merged.push_back(intervals[i]);
        }
    }
    return merged;
}

std::vector<TimeInterval> MeetingIntervals::droppedTokenIntervals(const std::vector<TokenTiming>& before,
                                                                  const std::vector<TokenTiming>& after) {
    if (after.size() >= before.size()) return {};
    std::unordered_set<double> keptStarts;
    keptStarts.reserve(after.size());
    for (const auto& token : after) keptStarts.insert(token.startTime);
    std::vector<TimeInterval> dropped;
    for (const auto& token : before) {
        if (!keptStarts.contains(token.startTime)) dropped.push_back({token.startTime, token.endTime});
    }
    return coalesceIntervals(std::move(dropped), 0.5);
}

std::vector<TimeInterval> MeetingIntervals::deviceSwitchSettleIntervals(const std::vector<MicDeviceSwitchEvent>& events,
                                                                        double preRoll, double settle) {
    std::vector<TimeInterval> windows;
    windows.reserve(events.size());
    for (const auto& event : events) {
        const double t = event.micTimelineSeconds;
        windows.push_back({std::max(t - preRoll, 0.0), t + settle});
    }
    std::stable_sort(windows.begin(), windows.end(),
                     [](const TimeInterval& a, const TimeInterval& b) { return a.start < b.start; });
    std::vector<TimeInterval> merged;
    for (const auto& window : windows) {
        if (!merged.empty() && window.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, window.end);
        } else {
            merged.push_back(window);
        }
    }
    return merged;
}

}  // namespace quillmere
