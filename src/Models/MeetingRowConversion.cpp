#include "Models/MeetingRowConversion.hpp"

#include "Core/JsonEncoder.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <cmath>

#include <utility>

namespace quillmere {

namespace {

template <class T>
std::optional<std::string> jsonText(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    try {
        return MeetingSummary::sharedEncoder().encode(Json(*value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Lists the meeting keeps only when they hold something: an empty list is stored as NULL.
template <class T>
std::optional<std::string> nonEmptyJsonText(const std::optional<std::vector<T>>& list) {
    if (!list || list->empty()) return std::nullopt;
    return jsonText(list);
}

// Context sources are written with sorted keys, as their own list encoder does; an empty list
// is still written ("[]").
std::optional<std::string> contextSourcesText(const std::optional<std::vector<ContextSourceSnapshot>>& sources) {
    if (!sources) return std::nullopt;
    static const JsonEncoder sortedEncoder(JsonEncoder::Options{.sortedKeys = true});
    try {
        return sortedEncoder.encode(Json(*sources));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A number as the log lines show it: shortest form that reads back, integral values with ".0".
std::string decimal(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

MeetingSpeakerSegment segmentFromRow(const MeetingSegmentRecord& row, std::string speakerLabel,
                                     std::optional<Uuid> meetingSpeakerId) {
    MeetingAudioSource channel = MeetingAudioSource::system;
    if (row.audioSource == "mic")
        channel = MeetingAudioSource::microphone;
    else if (row.audioSource == "both")
        channel = MeetingAudioSource::both;

    MeetingSpeakerSegment s(Uuid::parse(row.id).value_or(Uuid::random()), std::move(speakerLabel), row.text,
                            row.startTime, row.endTime, row.isProvisional != 0,
                            row.chunkIndex ? std::optional<int>(static_cast<int>(*row.chunkIndex)) : std::nullopt,
                            static_cast<float>(row.confidence), channel);
    if (row.distinctnessMargin) s.distinctnessMargin = static_cast<float>(*row.distinctnessMargin);
    s.marginPairTarget = row.marginPairTarget;
    if (row.marginPairValue) s.marginPairValue = static_cast<float>(*row.marginPairValue);
    s.originalText = row.originalText;
    s.originalSpeakerId = row.originalSpeakerId;
    s.meetingSpeakerId = meetingSpeakerId;
    s.updatedAt = fromUnix(row.updatedAt);
    s.isUserOverridden = row.isUserOverridden != 0;
    s.overrideProfileId = row.overrideProfileId;
    s.isTentativeAttribution = row.isTentativeAttribution.value_or(0) != 0;
    return s;
}

template <class T>
std::optional<std::vector<T>> decodeList(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = tryParseJson(*text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    try {
        return parsed->get<std::vector<T>>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

MeetingRecord makeMeetingRecord(const MeetingTranscript& m) {
    MeetingRecord r;
    r.id = m.id().string();
    r.title = m.title;
    r.startTime = m.startTime().unixSeconds();
    r.endTime = unixSeconds(m.endTime);
    r.recordedAt = unixSeconds(m.recordedAt);
    r.recordingTimezone = m.recordingTimezone;
    r.generatedTitle = m.generatedTitle;
    r.titleGeneratedAt = unixSeconds(m.titleGeneratedAt);
    r.titleUserSet = m.titleUserSet ? 1 : 0;
    r.summaryData = m.summaryData ? m.summaryData->storedText() : std::nullopt;
    r.searchTags = m.searchTags;
    r.userEnrichment = m.userEnrichment;
    r.preparedContext = m.preparedContext;
    r.contextSourcesJSON = contextSourcesText(m.contextSources);
    r.audioPath = m.audioPath;
    r.processingStatus = std::string(rawValue(m.processingStatus));
    r.source = std::string(rawValue(m.source));
    r.sourceFilename = m.sourceFilename;
    r.offlineMode = m.offlineMode ? 1 : 0;
    r.micSingleSpeakerMode = m.micSingleSpeakerMode ? 1 : 0;
    if (m.templateId) r.templateId = m.templateId->string();
    r.summaryFormat = m.summaryFormat;
    r.liveSummaryPoints = nonEmptyJsonText(m.liveSummaryPoints);
    r.calendarEventTitle = m.calendarEventTitle;
    r.calendarAttendees = nonEmptyJsonText(m.calendarAttendees);
    r.startOrigin = std::string(rawValue(m.startOrigin));
    return r;
}

std::optional<MeetingTranscript> toMeetingTranscript(const MeetingRecord& row,
                                                     std::vector<MeetingSpeakerSegment> segments,
                                                     std::vector<MeetingSpeaker> meetingSpeakers,
                                                     std::optional<std::vector<ActionItem>> actionItems,
                                                     std::vector<MeetingFlag> flags) {
    auto id = Uuid::parse(row.id);
    if (!id) return std::nullopt;
    MeetingTranscript m(*id, row.title, Instant::fromUnix(row.startTime));
    m.endTime = fromUnix(row.endTime);
    m.recordedAt = fromUnix(row.recordedAt);
    m.recordingTimezone = row.recordingTimezone;
    m.segments = std::move(segments);
    for (const auto& speaker : meetingSpeakers) m.speakers.insert(speaker.displayName);
    m.meetingSpeakers = std::move(meetingSpeakers);
    m.generatedTitle = row.generatedTitle;
    m.titleGeneratedAt = fromUnix(row.titleGeneratedAt);
    m.titleUserSet = row.titleUserSet != 0;

    std::optional<MeetingSummary> summary = row.summaryData ? MeetingSummary::fromJSON(*row.summaryData) : std::nullopt;
    if (summary) {
        summary->actionItems = std::move(actionItems);
        m.summaryData = std::move(summary);
    } else if (actionItems && !actionItems->empty()) {
        MeetingSummary minimal;
        minimal.version = 1;
        minimal.generatedAt = Instant::now();
        minimal.actionItems = std::move(actionItems);
        m.summaryData = std::move(minimal);
    }

    m.searchTags = row.searchTags;
    m.userEnrichment = row.userEnrichment;
    m.preparedContext = row.preparedContext;
    m.contextSources = decodeList<ContextSourceSnapshot>(row.contextSourcesJSON);
    m.audioPath = row.audioPath;
    // Rows written by this application always hold known raw values; anything else reads as
    // the column defaults.
    m.processingStatus =
        fromRawValue<MeetingEnrichmentStatus>(row.processingStatus).value_or(MeetingEnrichmentStatus::completed);
    m.source = fromRawValue<MeetingSource>(row.source).value_or(MeetingSource::recording);
    m.sourceFilename = row.sourceFilename;
    m.offlineMode = row.offlineMode != 0;
    m.micSingleSpeakerMode = row.micSingleSpeakerMode != 0;
    if (row.templateId) m.templateId = Uuid::parse(*row.templateId);
    m.summaryFormat = row.summaryFormat;
    m.liveSummaryPoints = decodeList<LiveSummaryPoint>(row.liveSummaryPoints);
    m.calendarEventTitle = row.calendarEventTitle;
    m.calendarAttendees = row.decodedCalendarAttendees();
    m.startOrigin = fromRawValue<MeetingStartOrigin>(row.startOrigin).value_or(MeetingStartOrigin::manual);
    m.flags = std::move(flags);
    return m;
}

MeetingSegmentRecord makeMeetingSegmentRecord(const MeetingSpeakerSegment& segment, const Uuid& meetingId,
                                              std::int64_t ordinal, const Uuid& meetingSpeakerId) {
    MeetingSegmentRecord r;
    r.id = segment.id().string();
    r.meetingId = meetingId.string();
    r.ordinal = ordinal;
    // Numbers from the recogniser and the diarizer can be NaN or infinite; the table must never
    // hold one (it would break every later snapshot of the meeting), so they become 0 or empty.
    double start = std::isfinite(segment.startTime()) ? segment.startTime() : 0.0;
    double end = std::isfinite(segment.endTime()) ? segment.endTime() : start;
    if (end < start) {
        // The table refuses an end before the start; keep the segment by putting its span in order.
        Log::app().warning(
            fmt::format("⚠️ [MeetingSegmentRecord] inverted segment span normalized: start={} end={} "
                        "(meeting {}, ordinal {})",
                        decimal(start), decimal(end), r.meetingId, ordinal),
            true);
        std::swap(start, end);
    }
    r.startTime = start;
    r.endTime = end;
    r.meetingSpeakerId = meetingSpeakerId.string();
    r.text = segment.text;
    r.originalText = segment.originalText;
    r.originalSpeakerId = segment.originalSpeakerId ? segment.originalSpeakerId : std::optional(segment.speakerId());
    r.isProvisional = segment.isProvisional ? 1 : 0;
    if (segment.chunkIndex) r.chunkIndex = *segment.chunkIndex;
    r.confidence = static_cast<double>(segment.confidence);
    r.audioSource = std::string(rawValue(segment.audioSource));
    r.updatedAt = Instant::now().unixSeconds();
    r.isUserOverridden = segment.isUserOverridden ? 1 : 0;
    r.overrideProfileId = segment.overrideProfileId;
    if (segment.distinctnessMargin) r.distinctnessMargin = static_cast<double>(*segment.distinctnessMargin);
    r.marginPairTarget = segment.marginPairTarget;
    if (segment.marginPairValue) r.marginPairValue = static_cast<double>(*segment.marginPairValue);
    r.isTentativeAttribution = segment.isTentativeAttribution ? 1 : 0;
    const bool nonFinite = !std::isfinite(segment.startTime()) || !std::isfinite(segment.endTime());
    if (replaceNonFiniteNumbers(r) || nonFinite) {
        Log::app().warning(fmt::format("⚠️ [MeetingSegmentRecord] numbers that are not finite stored as 0 or empty "
                                       "(meeting {}, ordinal {})",
                                       r.meetingId, ordinal),
                           true);
    }
    return r;
}

MeetingSpeakerSegment toSegment(const MeetingSegmentRecord& row, const MeetingSpeaker& meetingSpeaker) {
    return segmentFromRow(row, meetingSpeaker.displayName, meetingSpeaker.id);
}

MeetingSpeakerSegment toOrphanedSegment(const MeetingSegmentRecord& row) {
    return segmentFromRow(row, "Unknown", Uuid::parse(row.meetingSpeakerId));
}

MeetingSpeakerRecord makeMeetingSpeakerRecord(const MeetingSpeaker& s) {
    MeetingSpeakerRecord r;
    r.id = s.id.string();
    r.meetingId = s.meetingId.string();
    r.displayName = s.displayName;
    if (s.globalSpeakerId) r.globalSpeakerId = s.globalSpeakerId->string();
    r.originalSpeakerId = s.originalSpeakerId;
    if (s.nameSource) r.nameSource = std::string(rawValue(*s.nameSource));
    r.createdAt = s.createdAt.unixSeconds();
    r.updatedAt = s.updatedAt.unixSeconds();
    return r;
}

std::optional<MeetingSpeaker> toMeetingSpeaker(const MeetingSpeakerRecord& r) {
    auto id = Uuid::parse(r.id);
    auto meetingId = Uuid::parse(r.meetingId);
    if (!id || !meetingId) return std::nullopt;
    MeetingSpeaker s{*id,
                     *meetingId,
                     r.displayName,
                     std::nullopt,
                     r.originalSpeakerId,
                     std::nullopt,
                     Instant::fromUnix(r.createdAt),
                     Instant::fromUnix(r.updatedAt)};
    if (r.globalSpeakerId) s.globalSpeakerId = Uuid::parse(*r.globalSpeakerId);
    if (r.nameSource) {
        s.nameSource = fromRawValue<SpeakerNameSource>(*r.nameSource);
        if (!s.nameSource) return std::nullopt;
    }
    return s;
}

MeetingQARecord makeMeetingQARecord(const MeetingQA& qa, const Uuid& meetingId) {
    MeetingQARecord r;
    r.id = qa.id.string();
    r.meetingId = meetingId.string();
    r.userInput = qa.userInput;
    r.assistantResponse = qa.assistantResponse;
    r.extractedTerms = qa.extractedTerms;
    r.intent = std::string(rawValue(qa.intent));
    if (qa.correctionType) r.correctionType = std::string(rawValue(*qa.correctionType));
    r.triggeredRegeneration = qa.triggeredRegeneration;
    r.createdAt = qa.createdAt.unixSeconds();
    if (qa.noteId) r.noteId = qa.noteId->string();
    return r;
}

MeetingNoteRecord makeMeetingNoteRecord(const MeetingNote& note, const Uuid& meetingId) {
    MeetingNoteRecord r;
    r.id = note.id.string();
    r.meetingId = meetingId.string();
    r.authoredAt = note.authoredAt.unixSeconds();
    r.cleanedInput = note.cleanedInput;
    if (!note.extractedTerms.empty())
        r.extractedTermsJson = MeetingSummary::sharedEncoder().encode(Json(note.extractedTerms));
    return r;
}

MeetingFlagRecord makeMeetingFlagRecord(const MeetingFlag& flag, const Uuid& meetingId) {
    MeetingFlagRecord r;
    r.id = flag.id.string();
    r.meetingId = meetingId.string();
    r.offsetSeconds = flag.offsetSeconds;
    r.createdAt = flag.createdAt.unixSeconds();
    r.source = std::string(rawValue(flag.source));
    if (flag.segmentID) r.segmentId = flag.segmentID->string();
    r.label = flag.label;
    r.quote = flag.quote;
    return r;
}

std::optional<MeetingFlag> toMeetingFlag(const MeetingFlagRecord& row) {
    auto id = Uuid::parse(row.id);
    auto source = fromRawValue<MeetingFlag::Source>(row.source);
    if (!id || !source) return std::nullopt;
    MeetingFlag f;
    f.id = *id;
    f.offsetSeconds = row.offsetSeconds;
    if (row.segmentId) f.segmentID = Uuid::parse(*row.segmentId);
    f.createdAt = Instant::fromUnix(row.createdAt);
    f.source = *source;
    f.label = row.label;
    f.quote = row.quote;
    return f;
}

}  // namespace quillmere
