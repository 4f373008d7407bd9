#include "Utilities/ANEOccupancy.hpp"

#include <cstdint>
#include <map>
#include <mutex>

namespace quillmere::ANEOccupancy {
namespace {

struct InFlight {
    std::mutex mutex;
    std::map<std::string, std::int64_t, std::less<>> counts;
};

InFlight& inFlight() {
    static InFlight state;
    return state;
}

}  // namespace

void enter(std::string_view label) {
    auto& state = inFlight();
    std::lock_guard lock(state.mutex);
    auto it = state.counts.find(label);
    if (it == state.counts.end()) it = state.counts.emplace(std::string(label), 0).first;
    ++it->second;
}

void leave(std::string_view label) {
    auto& state = inFlight();
    std::lock_guard lock(state.mutex);
    const auto it = state.counts.find(label);
    if (it == state.counts.end()) return;
    if (it->second > 1) {
        --it->second;
    } else {
        state.counts.erase(it);
    }
}

std::string describe() {
    std::map<std::string, std::int64_t, std::less<>> snapshot;
    {
        auto& state = inFlight();
        std::lock_guard lock(state.mutex);
        snapshot = state.counts;
    }
    std::string text;
    for (const auto& [label, count] : snapshot) {  // the map keeps labels in ascending order
        if (count <= 0) continue;
        if (!text.empty()) text += '+';
        text += label + ":" + std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

}  // namespace quillmere::ANEOccupancy
