#pragma once

#include "Database/RecordCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// One action item of a meeting ("meeting_action_items").
struct MeetingActionItemRecord {
    static constexpr const char* databaseTableName = "meeting_action_items";
    struct Columns {
        static constexpr const char* meetingId = "meeting_id";
    };

    std::string id;
    std::string meetingId;
    std::int64_t ordinal = 0;
    std::optional<std::string> ownerMeetingSpeakerId;
    std::optional<std::string> ownerDisplay;
    std::optional<std::string> sourceSegmentId;
    std::string task;
    std::optional<std::string> due;
    std::optional<std::string> dueDescription;
    std::optional<std::string> dueTimezone;
    std::string type = "task";
    std::string confidence = "firm";
    std::string state = "open";
    double createdAt = 0;
    double updatedAt = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("meeting_id", s.meetingId);
        v("ordinal", s.ordinal);
        v("owner_meeting_speaker_id", s.ownerMeetingSpeakerId);
        v("owner_display", s.ownerDisplay);
        v("source_segment_id", s.sourceSegmentId);
        v("task", s.task);
        v("due", s.due);
        v("due_description", s.dueDescription);
        v("due_timezone", s.dueTimezone);
        v("type", s.type);
        v("confidence", s.confidence);
        v("state", s.state);
        v("created_at", s.createdAt);
        v("updated_at", s.updatedAt);
    }
};

// One flagged moment of a meeting ("meeting_flags").
struct MeetingFlagRecord {
    static constexpr const char* databaseTableName = "meeting_flags";
    struct Columns {
        static constexpr const char* id = "id";
        static constexpr const char* meetingId = "meeting_id";
    };

    std::string id;
    std::string meetingId;
    double offsetSeconds = 0;
    double createdAt = 0;
    std::string source = "hotkey";
    std::optional<std::string> segmentId;
    std::optional<std::string> label;
    std::optional<std::string> quote;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("meeting_id", s.meetingId);
        v("offset_seconds", s.offsetSeconds);
        v("created_at", s.createdAt);
        v("source", s.source);
        v("segment_id", s.segmentId);
        v("label", s.label);
        v("quote", s.quote);
    }
};

// One question, correction or metadata request about a meeting, with its answer ("meeting_qa").
struct MeetingQARecord {
    static constexpr const char* databaseTableName = "meeting_qa";
    struct Columns {
        static constexpr const char* meetingId = "meeting_id";
        static constexpr const char* intent = "intent";
    };

    std::string id;
    std::string meetingId;
    std::string userInput;
    std::string assistantResponse;
    std::optional<std::string> extractedTerms;
    std::string intent;
    std::optional<std::string> correctionType;
    bool triggeredRegeneration = false;
    double createdAt = 0;
    std::optional<std::string> noteId;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("meeting_id", s.meetingId);
        v("user_input", s.userInput);
        v("assistant_response", s.assistantResponse);
        v("extracted_terms", s.extractedTerms);
        v("intent", s.intent);
        v("correction_type", s.correctionType);
        v("triggered_regeneration", s.triggeredRegeneration);
        v("created_at", s.createdAt);
        v("note_id", s.noteId);
    }
};

}  // namespace quillmere
