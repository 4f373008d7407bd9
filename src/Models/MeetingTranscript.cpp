#include "Models/MeetingTranscript.hpp"

#include "Core/Text.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace quillmere {

namespace {

std::string currentZoneIdentifier() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

bool isKnownZone(const std::string& identifier) {
    if (identifier.empty()) return false;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
    return zone && *zone != icu::TimeZone::getUnknown();
}

// Whole seconds, truncated toward zero; out-of-range and non-finite inputs clamp to the edges.
std::int64_t wholeSeconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    if (seconds >= 9.2e18) return INT64_C(9200000000000000000);
    if (seconds <= -9.2e18) return -INT64_C(9200000000000000000);
    return static_cast<std::int64_t>(seconds);
}

std::string daysAndHours(std::int64_t whole) { return fmt::format("{}d {}h", whole / 86400, (whole % 86400) / 3600); }

}  // namespace

std::string MeetingTimeAnchor::zone(const std::optional<std::string>& identifier) {
    if (identifier && isKnownZone(*identifier)) return *identifier;
    return currentZoneIdentifier();
}

std::string formatMediumDateShortTime(Instant moment) {
    // Built once per process and then only read; ICU formatters are safe for concurrent formatting
    // through a const reference, but format() is not const, so calls are serialised.
    static std::mutex lock;
    static std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
    std::lock_guard guard(lock);
    if (!formatter) return {};
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    formatter->setTimeZone(*zone);
    icu::UnicodeString out;
    formatter->format(static_cast<UDate>(moment.unixSeconds() * 1000.0), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

MeetingTranscript::MeetingTranscript(Uuid id, std::string title, Instant startTime)
    : title(std::move(title)), id_(id), startTime_(startTime) {}

std::optional<MeetingSummary> MeetingTranscript::summaryDataIfSummarized() const {
    if (!summaryData || text::trimmed(summaryData->summary).empty()) return std::nullopt;
    return summaryData;
}

std::optional<MeetingSpeaker> MeetingTranscript::meetingSpeaker(const std::string& name) const {
    for (const auto& speaker : meetingSpeakers) {
        if (speaker.displayName == name) return speaker;
    }
    return std::nullopt;
}

bool MeetingTranscript::hasNoLLMOutput() const {
    const bool noSummaryText = !summaryData || summaryData->summary.empty();
    const bool noActionItems = !summaryData || !summaryData->actionItems || summaryData->actionItems->empty();
    return noSummaryText && noActionItems && !segments.empty();
}

std::string MeetingTranscript::recordingTimeZone() const { return MeetingTimeAnchor::zone(recordingTimezone); }

std::string MeetingTranscript::spotlightTranscriptText() const {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '\n';
        const auto& segment = segments[i];
        out +=
            "[" + formatTimestamp(segment.startTime(), startTime_) + "] " + segment.speakerId() + ": " + segment.text;
    }
    return out;
}

std::string MeetingTranscript::formatDuration(double seconds) {
    const std::int64_t whole = wholeSeconds(seconds);
    if (seconds >= 86400.0) return daysAndHours(whole);
    if (whole < 3600) return fmt::format("{}:{:02}", (whole % 3600) / 60, whole % 60);
    return fmt::format("{}:{:02}:{:02}", whole / 3600, (whole % 3600) / 60, whole % 60);
}

std::string MeetingTranscript::formatTimestamp(double offsetSeconds, std::optional<Instant> anchor) {
    const std::int64_t whole = wholeSeconds(offsetSeconds);
    if (offsetSeconds >= 86400.0) {
        if (anchor) return formatMediumDateShortTime(*anchor + offsetSeconds);
        return daysAndHours(whole);
    }
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::vector<std::string> MeetingTranscript::normalizedSearchTags(const std::optional<std::string>& searchTags) {
    std::vector<std::string> out;
    if (!searchTags) return out;
    std::set<std::string> seen;
    for (const auto& piece : text::components(*searchTags, ",")) {
        if (piece.empty()) continue;
        const std::string_view trimmed = text::trimmedWhitespace(piece);
        if (trimmed.empty()) continue;
        const std::string lowered = text::lowercased(trimmed);
        std::string joined;
        for (const auto& word : text::splitOnWhitespace(lowered)) {
            if (!joined.empty()) joined += '-';
            joined += word;
        }
        std::u32string kept;
        bool hasLetter = false;
        for (char32_t c : text::scalars(joined)) {
            if (text::isAlphanumeric(c) || c == U'_' || c == U'/' || c == U'-') {
                kept += c;
                if (text::isLetter(c)) hasLetter = true;
            }
        }
        std::string tag = text::fromScalars(kept);
        if (!hasLetter || tag == "meeting" || !seen.insert(tag).second) continue;
        out.push_back("meeting/" + tag);
    }
    return out;
}

void to_json(Json& j, const MeetingTranscript& m) {
    j = Json::object();
    j["id"] = m.id();
    j["title"] = m.title;
    j["startTime"] = m.startTime();
    setIfPresent(j, "endTime", m.endTime);
    setIfPresent(j, "recordedAt", m.recordedAt);
    setIfPresent(j, "recordingTimezone", m.recordingTimezone);
    j["segments"] = m.segments;
    j["meetingSpeakers"] = m.meetingSpeakers;
    j["speakers"] = m.speakers;
    setIfPresent(j, "generatedTitle", m.generatedTitle);
    setIfPresent(j, "titleGeneratedAt", m.titleGeneratedAt);
    j["titleUserSet"] = m.titleUserSet;
    setIfPresent(j, "summaryData", m.summaryData);
    setIfPresent(j, "searchTags", m.searchTags);
    setIfPresent(j, "userEnrichment", m.userEnrichment);
    setIfPresent(j, "preparedContext", m.preparedContext);
    setIfPresent(j, "contextSources", m.contextSources);
    setIfPresent(j, "audioPath", m.audioPath);
    j["processingStatus"] = m.processingStatus;
    j["source"] = m.source;
    setIfPresent(j, "sourceFilename", m.sourceFilename);
    j["offlineMode"] = m.offlineMode;
    j["micSingleSpeakerMode"] = m.micSingleSpeakerMode;
    setIfPresent(j, "templateId", m.templateId);
    setIfPresent(j, "summaryFormat", m.summaryFormat);
    setIfPresent(j, "liveSummaryPoints", m.liveSummaryPoints);
    setIfPresent(j, "calendarEventTitle", m.calendarEventTitle);
    setIfPresent(j, "calendarAttendees", m.calendarAttendees);
    j["startOrigin"] = m.startOrigin;
    j["flags"] = m.flags;
}

MeetingTranscript MeetingTranscript::fromJson(const Json& j) {
    MeetingTranscript m(requiredField<Uuid>(j, "id"), requiredField<std::string>(j, "title"),
                        requiredField<Instant>(j, "startTime"));
    m.endTime = optionalField<Instant>(j, "endTime");
    m.recordedAt = optionalField<Instant>(j, "recordedAt");
    m.recordingTimezone = optionalField<std::string>(j, "recordingTimezone");
    m.segments = requiredField<std::vector<MeetingSpeakerSegment>>(j, "segments");
    m.meetingSpeakers = requiredField<std::vector<MeetingSpeaker>>(j, "meetingSpeakers");
    m.speakers = requiredField<std::set<std::string>>(j, "speakers");
    m.generatedTitle = optionalField<std::string>(j, "generatedTitle");
    m.titleGeneratedAt = optionalField<Instant>(j, "titleGeneratedAt");
    m.titleUserSet = requiredField<bool>(j, "titleUserSet");
    m.summaryData = optionalField<MeetingSummary>(j, "summaryData");
    m.searchTags = optionalField<std::string>(j, "searchTags");
    m.userEnrichment = optionalField<std::string>(j, "userEnrichment");
    m.preparedContext = optionalField<std::string>(j, "preparedContext");
    m.contextSources = optionalField<std::vector<ContextSourceSnapshot>>(j, "contextSources");
    m.audioPath = optionalField<std::string>(j, "audioPath");
    m.processingStatus = requiredField<MeetingEnrichmentStatus>(j, "processingStatus");
    m.source = requiredField<MeetingSource>(j, "source");
    m.sourceFilename = optionalField<std::string>(j, "sourceFilename");
    m.offlineMode = requiredField<bool>(j, "offlineMode");
    m.micSingleSpeakerMode = requiredField<bool>(j, "micSingleSpeakerMode");
    m.templateId = optionalField<Uuid>(j, "templateId");
    m.summaryFormat = optionalField<std::string>(j, "summaryFormat");
    m.liveSummaryPoints = optionalField<std::vector<LiveSummaryPoint>>(j, "liveSummaryPoints");
    m.calendarEventTitle = optionalField<std::string>(j, "calendarEventTitle");
    m.calendarAttendees = optionalField<std::vector<std::string>>(j, "calendarAttendees");
    m.startOrigin = requiredField<MeetingStartOrigin>(j, "startOrigin");
    m.flags = requiredField<std::vector<MeetingFlag>>(j, "flags");
    return m;
}

}  // namespace quillmere
