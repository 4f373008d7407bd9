#include "Models/MeetingFlag.hpp"

namespace quillmere {

MeetingFlag MeetingFlag::fromJson(const Json& j) {
    MeetingFlag f;
    f.id = requiredField<Uuid>(j, "id");
    f.offsetSeconds = requiredField<double>(j, "offsetSeconds");
    f.segmentID = optionalField<Uuid>(j, "segmentID");
    f.createdAt = requiredField<Instant>(j, "createdAt");
    f.source = requiredField<Source>(j, "source");
    f.label = optionalField<std::string>(j, "label");
    f.quote = optionalField<std::string>(j, "quote");
    return f;
}

void to_json(Json& j, const MeetingFlag& f) {
    j = Json::object();
    j["id"] = f.id;
    j["offsetSeconds"] = f.offsetSeconds;
    setIfPresent(j, "segmentID", f.segmentID);
    j["createdAt"] = f.createdAt;
    j["source"] = f.source;
    setIfPresent(j, "label", f.label);
    setIfPresent(j, "quote", f.quote);
}

}  // namespace quillmere
