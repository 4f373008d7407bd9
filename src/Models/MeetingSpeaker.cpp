#include "Models/MeetingSpeaker.hpp"

#include <functional>

namespace quillmere {

void to_json(Json& j, const MeetingSpeaker& s) {
    j = Json::object();
    j["id"] = s.id;
    j["meetingId"] = s.meetingId;
    j["displayName"] = s.displayName;
    setIfPresent(j, "globalSpeakerId", s.globalSpeakerId);
    j["originalSpeakerId"] = s.originalSpeakerId;
    setIfPresent(j, "nameSource", s.nameSource);
    j["createdAt"] = s.createdAt;
    j["updatedAt"] = s.updatedAt;
}

MeetingSpeaker meetingSpeakerFromJson(const Json& j) {
    MeetingSpeaker s;
    s.id = requiredField<Uuid>(j, "id");
    s.meetingId = requiredField<Uuid>(j, "meetingId");
    s.displayName = requiredField<std::string>(j, "displayName");
    s.globalSpeakerId = optionalField<Uuid>(j, "globalSpeakerId");
    s.originalSpeakerId = requiredField<std::string>(j, "originalSpeakerId");
    s.nameSource = optionalField<SpeakerNameSource>(j, "nameSource");
    s.createdAt = requiredField<Instant>(j, "createdAt");
    s.updatedAt = requiredField<Instant>(j, "updatedAt");
    return s;
}

}  // namespace quillmere

namespace {
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t std::hash<quillmere::MeetingSpeaker>::operator()(const quillmere::MeetingSpeaker& s) const noexcept {
    std::size_t seed = 0;
    combine(seed, std::hash<quillmere::Uuid>{}(s.id));
    combine(seed, std::hash<quillmere::Uuid>{}(s.meetingId));
    combine(seed, std::hash<std::string>{}(s.displayName));
    combine(seed, s.globalSpeakerId ? 1 : 0);
    if (s.globalSpeakerId) combine(seed, std::hash<quillmere::Uuid>{}(*s.globalSpeakerId));
    combine(seed, std::hash<std::string>{}(s.originalSpeakerId));
    combine(seed, s.nameSource ? 1 : 0);
    if (s.nameSource) combine(seed, std::hash<std::string_view>{}(quillmere::rawValue(*s.nameSource)));
    combine(seed, std::hash<double>{}(s.createdAt.secondsSinceReferenceDate));
    combine(seed, std::hash<double>{}(s.updatedAt.secondsSinceReferenceDate));
    return seed;
}
