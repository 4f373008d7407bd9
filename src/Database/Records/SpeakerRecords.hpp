#pragma once

#include "Database/RecordCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One saved voice profile ("speakers"). `embedding` holds `centroidCount` centroids of
// `embeddingDimension` little-endian 32-bit floats each, one after another.
struct SpeakerRecord {
    static constexpr const char* databaseTableName = "speakers";
    struct Columns {
        static constexpr const char* id = "id";
        static constexpr const char* displayName = "display_name";
        static constexpr const char* isPrimaryUser = "is_primary_user";
    };

    std::string id;
    std::string displayName;
    std::int64_t isPrimaryUser = 0;
    std::optional<Blob> embedding;
    std::optional<std::int64_t> embeddingDimension;
    std::int64_t centroidCount = 0;
    std::int64_t sampleCount = 0;
    std::optional<std::string> lastSeenMeetingId;
    double createdAt = 0;
    double updatedAt = 0;
    std::int64_t poolMeetingHighwater = 0;
    std::optional<std::string> nameSource;
    std::optional<std::int64_t> centroidBuilderVersion;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("display_name", s.displayName);
        v("is_primary_user", s.isPrimaryUser);
        v("embedding", s.embedding);
        v("embedding_dimension", s.embeddingDimension);
        v("centroid_count", s.centroidCount);
        v("sample_count", s.sampleCount);
        v("last_seen_meeting_id", s.lastSeenMeetingId);
        v("created_at", s.createdAt);
        v("updated_at", s.updatedAt);
        // Payloads written before the column existed lack it; it reads as 0 rather than failing.
        v.lenient("pool_meeting_highwater", s.poolMeetingHighwater, std::int64_t{0});
        v("name_source", s.nameSource);
        v("centroid_builder_version", s.centroidBuilderVersion);
    }

    // The centroids packed in `embedding`: absent when the row holds none (no blob, dimension or
    // count below 1). Throws nothing; a blob whose float count is not dimension x count gives
    // `Malformed` with the expected and found float counts.
    struct Centroids {
        std::optional<std::vector<std::vector<float>>> centroids;
        bool malformed = false;
        std::int64_t expectedFloats = 0;
        std::int64_t foundFloats = 0;
    };
    Centroids unpackCentroids() const;
    // The centroids for building a profile value: absent when the row holds none; when the
    // blob does not fit, logs "⚠️ [SpeakerRecord] Speaker <id> has malformed centroid blob: ..."
    // and sets `dropProfile` (the whole profile is left out, not only its centroids).
    std::optional<std::vector<std::vector<float>>> centroidsForProfile(bool& dropProfile) const;
    // Packs centroids back to back; empty input gives no blob and a count of 0.
    void packCentroids(const std::optional<std::vector<std::vector<float>>>& centroids);
};

// One stored voice sample ("speaker_samples").
struct SpeakerSampleRecord {
    static constexpr const char* databaseTableName = "speaker_samples";
    struct Columns {
        static constexpr const char* speakerId = "speaker_id";
        static constexpr const char* meetingId = "meeting_id";
        static constexpr const char* evidenceSeconds = "evidence_seconds";
    };

    std::optional<std::int64_t> id;
    std::string speakerId;
    std::optional<std::string> meetingId;
    std::optional<std::string> segmentId;
    Blob embedding;
    std::int64_t embeddingDimension = 0;
    double audioDurationSeconds = 0;
    std::optional<float> quality;
    std::optional<std::string> provenance;
    std::optional<std::string> conditionKey;
    std::optional<std::string> audioSource;
    std::optional<std::string> originProfileId;
    std::optional<double> evidenceSeconds;
    std::optional<float> segmentCoherence;
    double createdAt = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("speaker_id", s.speakerId);
        v("meeting_id", s.meetingId);
        v("segment_id", s.segmentId);
        v("embedding", s.embedding);
        v("embedding_dimension", s.embeddingDimension);
        v("audio_duration_seconds", s.audioDurationSeconds);
        v("quality", s.quality);
        v("provenance", s.provenance);
        v("condition_key", s.conditionKey);
        v("audio_source", s.audioSource);
        v("origin_profile_id", s.originProfileId);
        v("evidence_seconds", s.evidenceSeconds);
        v("segment_coherence", s.segmentCoherence);
        v("created_at", s.createdAt);
    }
};

// One link made between a meeting speaker and a saved profile ("profile_link_events").
struct ProfileLinkEventRecord {
    static constexpr const char* databaseTableName = "profile_link_events";

    std::optional<std::int64_t> id;
    double createdAt = 0;
    std::string meetingId;
    std::optional<std::string> meetingSpeakerId;
    std::string speakerName;
    std::string profileId;
    std::string origin;
    std::optional<double> score;
    std::optional<double> rawScore;
    std::optional<double> runnerUp;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("created_at", s.createdAt);
        v("meeting_id", s.meetingId);
        v("meeting_speaker_id", s.meetingSpeakerId);
        v("speaker_name", s.speakerName);
        v("profile_id", s.profileId);
        v("origin", s.origin);
        v("score", s.score);
        v("raw_score", s.rawScore);
        v("runner_up", s.runnerUp);
    }

    // Inserts the row and takes the identifier the database assigned back into `id`.
    void insert(Connection& db);
};

// The stored strings of how a speaker's name came about, in case order; matched exactly.
const std::vector<std::string>& speakerNameSourceStrings();
bool isKnownSpeakerNameSource(const std::string& raw);

// The stored strings of how a profile link came about, in case order.
const std::vector<std::string>& profileLinkOriginStrings();

}  // namespace quillmere
