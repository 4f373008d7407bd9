#include "Database/Records/MeetingHistoryRecords.hpp"

namespace quillmere {

namespace {

DatabaseError snapshotError(const std::string& what) {
    return DatabaseError(DatabaseError::Kind::rowDecoding, "Correction snapshot does not decode: " + what);
}

std::optional<std::string> optionalString(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw snapshotError(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

template <class R>
std::vector<R> recordArray(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) throw snapshotError(std::string("\"") + key + "\" is missing");
    std::vector<R> out;
    for (const auto& e : *it) out.push_back(recordFromJson<R>(e));
    return out;
}

}  // namespace

MeetingCorrectionSnapshot MeetingCorrectionSnapshot::decode(const std::string& json) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded()) throw snapshotError("not JSON");
    if (!j.is_object()) throw snapshotError("not an object");
    MeetingCorrectionSnapshot s;
    auto v = j.find("v");
    if (v == j.end() || !v->is_number_integer()) throw snapshotError("\"v\" is missing");
    s.version = v->get<std::int64_t>();
    s.summaryData = optionalString(j, "summaryData");
    s.searchTags = optionalString(j, "searchTags");
    s.generatedTitle = optionalString(j, "generatedTitle");
    s.templateId = optionalString(j, "templateId");
    s.meetingSpeakers = recordArray<MeetingSpeakerRecord>(j, "meetingSpeakers");
    s.meetingSegments = recordArray<MeetingSegmentRecord>(j, "meetingSegments");
    s.meetingActionItems = recordArray<MeetingActionItemRecord>(j, "meetingActionItems");
    return s;
}

nlohmann::json MeetingCorrectionSnapshot::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    j["v"] = version;
    if (summaryData) j["summaryData"] = *summaryData;
    if (searchTags) j["searchTags"] = *searchTags;
    if (generatedTitle) j["generatedTitle"] = *generatedTitle;
    if (templateId) j["templateId"] = *templateId;
    j["meetingSpeakers"] = nlohmann::json::array();
    for (const auto& r : meetingSpeakers) j["meetingSpeakers"].push_back(recordToJson(r));
    j["meetingSegments"] = nlohmann::json::array();
    for (const auto& r : meetingSegments) j["meetingSegments"].push_back(recordToJson(r));
    j["meetingActionItems"] = nlohmann::json::array();
    for (const auto& r : meetingActionItems) j["meetingActionItems"].push_back(recordToJson(r));
    return j;
}

}  // namespace quillmere
