#pragma once

#include "Core/Instant.hpp"
#include "Core/Json.hpp"
#include "Core/Uuid.hpp"
#include "Models/ContextSourceSnapshot.hpp"
#include "Models/LiveSummaryPoint.hpp"
#include "Models/MeetingEnrichmentStatus.hpp"
#include "Models/MeetingFlag.hpp"
#include "Models/MeetingSpeaker.hpp"
#include "Models/MeetingSpeakerSegment.hpp"
#include "Models/MeetingStartOrigin.hpp"
#include "Models/MeetingSummary.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

struct MeetingNote;
struct ObsidianDailyNotes;
enum class MarkdownFlavor;
struct FlaggedMomentPlan;

// How a meeting came to exist.
enum class MeetingSource { recording, fileImport, textImport };

template <>
struct RawValues<MeetingSource> {
    static constexpr std::array<std::pair<MeetingSource, std::string_view>, 3> table{{
        {MeetingSource::recording, "recording"},
        {MeetingSource::fileImport, "file_import"},
        {MeetingSource::textImport, "text_import"},
    }};
};

// A moment read in a given time zone (an IANA identifier), so relative dates resolve against
// the meeting's own date and zone.
struct MeetingTimeAnchor {
    Instant date;
    std::string timeZone;

    // The zone with that identifier when it is known, otherwise the current zone.
    static std::string zone(const std::optional<std::string>& identifier);

    friend bool operator==(const MeetingTimeAnchor&, const MeetingTimeAnchor&) = default;
};

// The meeting recorder's published state.
struct MeetingRecordingState {
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Recording {
        friend bool operator==(const Recording&, const Recording&) = default;
    };
    struct Stopping {
        friend bool operator==(const Stopping&, const Stopping&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    std::variant<Idle, Starting, Recording, Stopping, Error> value = Idle{};

    static MeetingRecordingState idle() { return {Idle{}}; }
    static MeetingRecordingState starting() { return {Starting{}}; }
    static MeetingRecordingState recording() { return {Recording{}}; }
    static MeetingRecordingState stopping() { return {Stopping{}}; }
    static MeetingRecordingState error(std::string message) { return {Error{std::move(message)}}; }

    friend bool operator==(const MeetingRecordingState&, const MeetingRecordingState&) = default;
};

// One meeting, as the whole application passes it around. Two values are the same meeting
// (equal, same hash) exactly when their ids are equal.
class MeetingTranscript {
public:
    MeetingTranscript(Uuid id, std::string title, Instant startTime);

    const Uuid& id() const { return id_; }
    const Instant& startTime() const { return startTime_; }

    std::string title;
    std::optional<Instant> endTime;
    std::optional<Instant> recordedAt;
    std::optional<std::string> recordingTimezone;
    std::vector<MeetingSpeakerSegment> segments;
    std::vector<MeetingSpeaker> meetingSpeakers;
    std::set<std::string> speakers;
    std::optional<std::string> generatedTitle;
    std::optional<Instant> titleGeneratedAt;
    bool titleUserSet = false;
    std::optional<MeetingSummary> summaryData;
    std::optional<std::string> searchTags;
    std::optional<std::string> userEnrichment;
    std::optional<std::string> preparedContext;
    std::optional<std::vector<ContextSourceSnapshot>> contextSources;
    std::optional<std::string> audioPath;
    MeetingEnrichmentStatus processingStatus = MeetingEnrichmentStatus::pendingEnrichment;
    MeetingSource source = MeetingSource::recording;
    std::optional<std::string> sourceFilename;
    bool offlineMode = false;
    bool micSingleSpeakerMode = false;
    std::optional<Uuid> templateId;
    std::optional<std::string> summaryFormat;
    std::optional<std::vector<LiveSummaryPoint>> liveSummaryPoints;
    std::optional<std::string> calendarEventTitle;
    std::optional<std::vector<std::string>> calendarAttendees;
    MeetingStartOrigin startOrigin = MeetingStartOrigin::manual;
    std::vector<MeetingFlag> flags;

    friend bool operator==(const MeetingTranscript& a, const MeetingTranscript& b) { return a.id_ == b.id_; }

    // The summary when its text holds something after trimming; otherwise nothing.
    std::optional<MeetingSummary> summaryDataIfSummarized() const;
    // The first meeting speaker whose display name equals `name` exactly.
    std::optional<MeetingSpeaker> meetingSpeaker(const std::string& name) const;
    // No AI output yet, for a meeting that has at least one segment.
    bool hasNoLLMOutput() const;
    // The recording zone's identifier when known, otherwise the current zone's.
    std::string recordingTimeZone() const;
    // The transcript as "[offset] label: text" lines for the search index.
    std::string spotlightTranscriptText() const;

    static std::string formatDuration(double seconds);
    static std::string formatTimestamp(double offsetSeconds, std::optional<Instant> anchor = std::nullopt);
    // Search tags as "meeting/<tag>" entries for exported notes.
    static std::vector<std::string> normalizedSearchTags(const std::optional<std::string>& searchTags);

    // The meeting as one Markdown note in the given flavor.
    std::string toExportMarkdown(const std::vector<MeetingNote>& notes, const std::vector<MeetingFlag>& flags,
                                 MarkdownFlavor flavor, const ObsidianDailyNotes& dailyNotes) const;

    static MeetingTranscript fromJson(const Json& j);

    // Pieces of the Markdown export, exposed for its tests.
    std::string exportSafeTitle() const;
    std::string openInAppLine() const;
    std::vector<std::string> exportAliases(const std::string& zone) const;
    std::vector<std::string> attendeeNames() const;
    std::vector<std::string> attendeeEntries(bool quotesValues) const;
    std::vector<std::string> exportAssignees(bool quotesValues) const;
    std::string exportHeader(MarkdownFlavor flavor, std::size_t flagCount, const ObsidianDailyNotes& dailyNotes) const;
    std::string exportFrontMatter(MarkdownFlavor flavor, std::size_t flagCount,
                                  const ObsidianDailyNotes& dailyNotes) const;
    std::string logseqPropertyBlock(std::size_t flagCount) const;
    std::string markdownHeader(const std::string& heading, const std::string& trailer) const;
    std::string markdownTranscriptBody(const FlaggedMomentPlan& plan, const std::vector<MeetingFlag>& flags,
                                       MarkdownFlavor flavor) const;
    static std::string exportDateString(Instant moment, const std::string& zone);
    static std::string exportDateTimeString(Instant moment, const std::string& zone);
    static std::optional<std::string> singleLine(const std::optional<std::string>& text);
    static std::string quoted(const std::string& text);

private:
    Uuid id_;
    Instant startTime_;
};

void to_json(Json& j, const MeetingTranscript& meeting);

// Medium date and short time in the user's current locale and zone.
std::string formatMediumDateShortTime(Instant moment);

}  // namespace quillmere

template <>
struct std::hash<quillmere::MeetingTranscript> {
    std::size_t operator()(const quillmere::MeetingTranscript& m) const noexcept {
        return std::hash<quillmere::Uuid>{}(m.id());
    }
};

namespace nlohmann {
template <>
struct adl_serializer<quillmere::MeetingTranscript> {
    static quillmere::MeetingTranscript from_json(const quillmere::Json& j) {
        return quillmere::MeetingTranscript::fromJson(j);
    }
    static void to_json(quillmere::Json& j, const quillmere::MeetingTranscript& m) { quillmere::to_json(j, m); }
};
}  // namespace nlohmann
