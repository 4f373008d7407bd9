#pragma once

#include "Database/RecordCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// One transcript segment ("meeting_segments").
struct MeetingSegmentRecord {
    static constexpr const char* databaseTableName = "meeting_segments";
    struct Columns {
        static constexpr const char* meetingId = "meeting_id";
    };

    std::string id;
    std::string meetingId;
    std::int64_t ordinal = 0;
    double startTime = 0;
    double endTime = 0;
    std::string meetingSpeakerId;
    std::string text;
    std::optional<std::string> originalText;
    std::optional<std::string> originalSpeakerId;
    std::int64_t isProvisional = 0;
    std::optional<std::int64_t> chunkIndex;
    double confidence = 0;
    std::string audioSource = "sys";
    std::optional<double> updatedAt;
    std::int64_t isUserOverridden = 0;
    std::optional<std::string> overrideProfileId;
    std::optional<double> distinctnessMargin;
    std::optional<std::string> marginPairTarget;
    std::optional<double> marginPairValue;
    std::optional<std::int64_t> isTentativeAttribution = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("meeting_id", s.meetingId);
        v("ordinal", s.ordinal);
        v("start_time", s.startTime);
        v("end_time", s.endTime);
        v("meeting_speaker_id", s.meetingSpeakerId);
        v("text", s.text);
        v("original_text", s.originalText);
        v("original_speaker_id", s.originalSpeakerId);
        v("is_provisional", s.isProvisional);
        v("chunk_index", s.chunkIndex);
        v("confidence", s.confidence);
        v("audio_source", s.audioSource);
        v("updated_at", s.updatedAt);
        v("is_user_overridden", s.isUserOverridden);
        v("override_profile_id", s.overrideProfileId);
        v("distinctness_margin", s.distinctnessMargin);
        v("margin_pair_target", s.marginPairTarget);
        v("margin_pair_value", s.marginPairValue);
        v("is_tentative_attribution", s.isTentativeAttribution);
    }
};

// One speaker as named within one meeting ("meeting_speakers").
struct MeetingSpeakerRecord {
    static constexpr const char* databaseTableName = "meeting_speakers";
    struct Columns {
        static constexpr const char* id = "id";
        static constexpr const char* meetingId = "meeting_id";
        static constexpr const char* globalSpeakerId = "global_speaker_id";
    };

    std::string id;
    std::string meetingId;
    std::string displayName;
    std::optional<std::string> globalSpeakerId;
    std::string originalSpeakerId;
    std::optional<std::string> nameSource;
    double createdAt = 0;
    double updatedAt = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("meeting_id", s.meetingId);
        v("display_name", s.displayName);
        v("global_speaker_id", s.globalSpeakerId);
        v("original_speaker_id", s.originalSpeakerId);
        v("name_source", s.nameSource);
        v("created_at", s.createdAt);
        v("updated_at", s.updatedAt);
    }
};

// One note the user typed about a meeting ("meeting_notes").
struct MeetingNoteRecord {
    static constexpr const char* databaseTableName = "meeting_notes";
    struct Columns {
        static constexpr const char* id = "id";
        static constexpr const char* meetingId = "meeting_id";
    };

    std::string id;
    std::string meetingId;
    double authoredAt = 0;
    std::string cleanedInput;
    std::optional<std::string> extractedTermsJson;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("meeting_id", s.meetingId);
        v("authored_at", s.authoredAt);
        v("cleaned_input", s.cleanedInput);
        v("extracted_terms_json", s.extractedTermsJson);
    }
};

}  // namespace quillmere
