#include "Database/Records/MeetingRecord.hpp"

#include <algorithm>
#include <map>

namespace quillmere {

std::optional<std::vector<std::string>> MeetingRecord::decodedCalendarAttendees() const {
    if (!calendarAttendees) return std::nullopt;
    auto j = nlohmann::json::parse(*calendarAttendees, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : j) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<nlohmann::json> MeetingRecord::decodedLiveSummaryPointsJson() const {
    if (!liveSummaryPoints) return std::nullopt;
    auto j = nlohmann::json::parse(*liveSummaryPoints, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    for (const auto& e : j) {
        if (!e.is_object()) return std::nullopt;
        auto text = e.find("text");
        auto superseded = e.find("superseded");
        if (text == e.end() || !text->is_string() || superseded == e.end() || !superseded->is_boolean()) {
            return std::nullopt;
        }
    }
    return j;
}

std::vector<MeetingRecord> MeetingRecord::fetchSidebarMeetings(Connection& db, std::int64_t limit,
                                                               const std::set<Uuid>& pinnedIds) {
    std::vector<MeetingRecord> merged;
    std::map<std::string, std::size_t> index;
    auto add = [&](std::vector<MeetingRecord> rows) {
        for (auto& r : rows) {
            auto it = index.find(r.id);
            if (it != index.end()) {
                merged[it->second] = std::move(r);
            } else {
                index.emplace(r.id, merged.size());
                merged.push_back(std::move(r));
            }
        }
    };
    auto fetch = [&](const std::string& tail, const StatementArguments& args = {}) {
        return fetchRecordsSkippingUndecodable<MeetingRecord>(db, "SELECT * FROM meetings " + tail, args);
    };
    add(fetch("ORDER BY start_time DESC LIMIT ?", {limit}));
    add(fetch("WHERE source IN ('file_import', 'text_import') ORDER BY start_time DESC"));
    if (!pinnedIds.empty()) {
        std::string marks;
        StatementArguments args;
        for (const auto& id : pinnedIds) {
            if (!marks.empty()) marks += ", ";
            marks += "?";
            args.emplace_back(id.string());
        }
        add(fetch("WHERE id IN (" + marks + ")", args));
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const MeetingRecord& a, const MeetingRecord& b) { return a.startTime > b.startTime; });
    return merged;
}

}  // namespace quillmere
