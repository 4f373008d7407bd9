#pragma once

#include "Core/Uuid.hpp"
#include "Database/RecordCoding.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// One row of "meetings": the meeting's metadata, AI results as text/JSON and processing state.
struct MeetingRecord {
    static constexpr const char* databaseTableName = "meetings";
    struct Columns {
        static constexpr const char* id = "id";
        static constexpr const char* source = "source";
        static constexpr const char* startTime = "start_time";
    };

    std::string id;
    std::string title;
    double startTime = 0;
    std::optional<double> endTime;
    std::optional<double> recordedAt;
    std::optional<std::string> recordingTimezone;
    std::optional<std::string> generatedTitle;
    std::optional<double> titleGeneratedAt;
    std::int64_t titleUserSet = 0;
    std::optional<std::string> summaryData;
    std::optional<std::string> searchTags;
    std::optional<std::string> userEnrichment;
    std::optional<std::string> preparedContext;
    std::optional<std::string> contextSourcesJSON;
    std::optional<std::string> audioPath;
    std::string processingStatus = "completed";
    std::int64_t enrichmentRetryCount = 0;
    std::string source = "recording";
    std::optional<std::string> sourceFilename;
    std::int64_t offlineMode = 0;
    std::int64_t micSingleSpeakerMode = 0;
    std::optional<std::string> templateId;
    std::optional<std::string> summaryFormat;
    std::optional<std::string> liveSummaryPoints;
    std::optional<std::string> calendarEventTitle;
    std::optional<std::string> calendarAttendees;
    std::string startOrigin = "manual";
    std::optional<std::string> enrichmentFailureReason;
    std::optional<std::int64_t> enrichmentTerminal = 0;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("title", s.title);
        v("start_time", s.startTime);
        v("end_time", s.endTime);
        v("recorded_at", s.recordedAt);
        v("recording_timezone", s.recordingTimezone);
        v("generated_title", s.generatedTitle);
        v("title_generated_at", s.titleGeneratedAt);
        v("title_user_set", s.titleUserSet);
        v("summary_data", s.summaryData);
        v("search_tags", s.searchTags);
        v("user_enrichment", s.userEnrichment);
        v("prepared_context", s.preparedContext);
        v("context_sources_json", s.contextSourcesJSON);
        v("audio_path", s.audioPath);
        v("processing_status", s.processingStatus);
        v("enrichment_retry_count", s.enrichmentRetryCount);
        v("source", s.source);
        v("source_filename", s.sourceFilename);
        v("offline_mode", s.offlineMode);
        v("mic_single_speaker_mode", s.micSingleSpeakerMode);
        v("template_id", s.templateId);
        v("summary_format", s.summaryFormat);
        v("live_summary_points", s.liveSummaryPoints);
        v("calendar_event_title", s.calendarEventTitle);
        v("calendar_attendees", s.calendarAttendees);
        v("start_origin", s.startOrigin);
        v("enrichment_failure_reason", s.enrichmentFailureReason);
        v("enrichment_terminal", s.enrichmentTerminal);
    }

    // The attendee names stored as a JSON array of strings; absent when the column is absent
    // or does not hold such an array.
    std::optional<std::vector<std::string>> decodedCalendarAttendees() const;
    // The live summary points as raw JSON objects ({"text", "superseded"}); absent when the
    // column is absent or is not an array of such objects.
    std::optional<nlohmann::json> decodedLiveSummaryPointsJson() const;

    // The meeting list: the `limit` newest meetings, every import, and every pinned meeting,
    // each once, newest first. A row that cannot be decoded is logged and left out; the call
    // fails only when none of a fetch's rows decodes.
    static std::vector<MeetingRecord> fetchSidebarMeetings(Connection& db, std::int64_t limit,
                                                           const std::set<Uuid>& pinnedIds);
};

}  // namespace quillmere
