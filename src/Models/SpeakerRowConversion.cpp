#include "Models/SpeakerRowConversion.hpp"

namespace quillmere {

SpeakerRecord makeSpeakerRecord(const Speaker& s) {
    SpeakerRecord r;
    r.id = s.id.string();
    r.displayName = s.displayName;
    r.isPrimaryUser = s.isPrimaryUser ? 1 : 0;
    r.packCentroids(s.centroids);
    if (s.embeddingDimension) r.embeddingDimension = *s.embeddingDimension;
    r.sampleCount = s.sampleCount;
    if (s.lastSeenMeetingId) r.lastSeenMeetingId = s.lastSeenMeetingId->string();
    r.createdAt = s.createdAt.unixSeconds();
    r.updatedAt = s.updatedAt.unixSeconds();
    r.poolMeetingHighwater = 0;
    if (s.nameSource) r.nameSource = std::string(rawValue(*s.nameSource));
    r.centroidBuilderVersion.reset();
    return r;
}

std::optional<Speaker> toSpeaker(const SpeakerRecord& row) {
    auto id = Uuid::parse(row.id);
    if (!id) return std::nullopt;
    bool dropProfile = false;
    auto centroids = row.centroidsForProfile(dropProfile);
    if (dropProfile) return std::nullopt;

    Speaker s;
    s.id = *id;
    s.displayName = row.displayName;
    s.isPrimaryUser = row.isPrimaryUser != 0;
    s.centroids = std::move(centroids);
    if (row.embeddingDimension) s.embeddingDimension = *row.embeddingDimension;
    s.sampleCount = row.sampleCount;
    if (row.lastSeenMeetingId) s.lastSeenMeetingId = Uuid::parse(*row.lastSeenMeetingId);
    if (row.nameSource) s.nameSource = fromRawValue<SpeakerNameSource>(*row.nameSource);
    s.createdAt = Instant::fromUnix(row.createdAt);
    s.updatedAt = Instant::fromUnix(row.updatedAt);
    return s;
}

}  // namespace quillmere
