#include "Core/Text.hpp"
#include "Models/MarkdownFlavor.hpp"
#include "Models/MeetingMarkdown.hpp"
#include "Models/MeetingNote.hpp"
#include "Models/MeetingTranscript.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

// Every line-break scalar replaced by one space; nothing trimmed.
std::string lineBreaksAsSpaces(std::string_view text) {
    std::u32string scalars = text::scalars(text);
    for (auto& c : scalars) {
        if (text::isNewline(c)) c = U' ';
    }
    return text::fromScalars(scalars);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// The last path component as the platform reads it: trailing slashes ignored, "/" for the root.
std::string lastPathComponent(const std::string& path) {
    if (path.empty()) return path;
    const auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const auto start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string comparisonKey(const std::string& text) {
    return joined(text::splitOnWhitespace(text::lowercased(text)), " ");
}

std::size_t actionItemCount(const std::optional<MeetingSummary>& summary) {
    return summary && summary->actionItems ? summary->actionItems->size() : 0;
}

}  // namespace

std::string MeetingTranscript::exportDateString(Instant moment, const std::string& zone) {
    return moment.formatted("yyyy-MM-dd", zone, "en_US_POSIX");
}

std::string MeetingTranscript::exportDateTimeString(Instant moment, const std::string& zone) {
    return moment.formatted("yyyy-MM-dd'T'HH:mm:ss", zone, "en_US_POSIX");
}

std::optional<std::string> MeetingTranscript::singleLine(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string line(text::trimmed(lineBreaksAsSpaces(*value)));
    if (line.empty()) return std::nullopt;
    return line;
}

std::string MeetingTranscript::quoted(const std::string& value) {
    return "\"" + text::replacingOccurrences(text::replacingOccurrences(value, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

std::string MeetingTranscript::exportSafeTitle() const { return lineBreaksAsSpaces(generatedTitle.value_or(title)); }

std::string MeetingTranscript::openInAppLine() const {
    return "[Open in Quillmere](quillmere://meeting/" + id_.string() + ")\n\n";
}

std::vector<std::string> MeetingTranscript::exportAliases(const std::string& zone) const {
    if (!calendarEventTitle) return {};
    const std::string oneLine(text::trimmed(lineBreaksAsSpaces(*calendarEventTitle)));
    if (oneLine.empty()) return {};
    if (comparisonKey(oneLine) == comparisonKey(exportSafeTitle())) return {};
    return {oneLine + " " + exportDateString(recordedAt.value_or(startTime_), zone)};
}

std::vector<std::string> MeetingTranscript::attendeeNames() const {
    std::vector<std::string> names(speakers.begin(), speakers.end());  // already in plain text order
    std::stable_partition(names.begin(), names.end(), [](const std::string& name) {
        return !SpeakerLabel::isPlaceholder(SpeakerLabel::stripRenameSuffixes(name));
    });
    return names;
}

std::vector<std::string> MeetingTranscript::attendeeEntries(bool quotesValues) const {
    std::vector<std::string> entries;
    for (const auto& name : attendeeNames()) {
        if (SpeakerLabel::isPlaceholder(SpeakerLabel::stripRenameSuffixes(name))) {
            entries.push_back(name);
            continue;
        }
        std::string linkable(text::trimmed(name));
        if (text::hasSuffix(linkable, "(You)")) {
            linkable = std::string(text::trimmed(linkable.substr(0, linkable.size() - 5)));
        } else if (text::lowercased(linkable) == "you") {
            linkable.clear();
        }
        if (!linkable.empty()) {
            if (auto safe = VaultWikilink::safe(linkable)) {
                entries.push_back("[[" + *safe + "]]");
                continue;
            }
        }
        if (quotesValues) entries.push_back(name);
    }
    return entries;
}

std::vector<std::string> MeetingTranscript::exportAssignees(bool quotesValues) const {
    if (!summaryData || !summaryData->actionItems || summaryData->actionItems->empty()) return {};
    return VaultRoster(speakers, meetingSpeakers).assignees(*summaryData->actionItems, quotesValues);
}

std::string MeetingTranscript::markdownHeader(const std::string& heading, const std::string& trailer) const {
    std::string out = "# " + heading + "\n\n";
    out += "**Start:** " + formatMediumDateShortTime(startTime_) + "\n";
    if (endTime) {
        out += "**End:** " + formatMediumDateShortTime(*endTime) + "\n";
        out += "**Duration:** " + formatDuration(*endTime - startTime_) + "\n";
    }
    out += "\n**Participants:** " + joined(std::vector<std::string>(speakers.begin(), speakers.end()), ", ") + "\n\n";
    out += trailer;
    out += "---\n\n";
    return out;
}

std::string MeetingTranscript::exportFrontMatter(MarkdownFlavor flavor, std::size_t flagCount,
                                                 const ObsidianDailyNotes& dailyNotes) const {
    const std::string zone = recordingTimeZone();
    const Instant meetingDate = recordedAt.value_or(startTime_);
    std::vector<std::string> lines;
    auto list = [&lines](const char* heading, const std::vector<std::string>& values) {
        if (values.empty()) return;
        lines.emplace_back(heading);
        for (const auto& value : values) lines.push_back("  - " + quoted(value));
    };

    lines.emplace_back("---");
    lines.push_back("title: " + quoted(exportSafeTitle()));
    lines.push_back("date: " + exportDateString(meetingDate, zone));
    lines.push_back("start: " + exportDateTimeString(meetingDate, zone));
    if (recordingTimezone) lines.push_back("timezone: " + quoted(*recordingTimezone));
    if (recordedAt) lines.push_back("imported: " + exportDateString(startTime_, zone));
    if (endTime) {
        const double seconds = *endTime - startTime_;
        lines.push_back("duration: " + quoted(formatDuration(seconds)));
        const auto whole = std::isfinite(seconds) ? static_cast<std::int64_t>(seconds) : 0;
        lines.push_back("duration_minutes: " + std::to_string(whole / 60));
    }
    lines.push_back("meeting-id: " + quoted(id_.lowercaseString()));
    lines.push_back("source: " + std::string(rawValue(source)));
    if (sourceFilename) {
        const std::string component = lastPathComponent(*sourceFilename);
        if (component != "" && component != "/" && component != "." && component != "..") {
            if (auto line = singleLine(component)) lines.push_back("source-filename: " + quoted(*line));
        }
    }
    if (auto calendar = singleLine(calendarEventTitle)) lines.push_back("calendar-event: " + quoted(*calendar));
    list("aliases:", exportAliases(zone));
    if (flavor == MarkdownFlavor::obsidian) {
        list("people:", attendeeEntries(true));
        list("assignees:", exportAssignees(true));
        if (auto journal = dailyNotes.link(meetingDate, zone)) lines.push_back("journal: " + quoted(*journal));
    } else {
        list("participants:", attendeeNames());
    }
    if (flagCount > 0) lines.push_back("flags: " + std::to_string(flagCount));
    lines.push_back("action_items: " + std::to_string(actionItemCount(summaryData)));
    lines.emplace_back("tags:");
    lines.emplace_back("  - meeting");
    for (const auto& tag : normalizedSearchTags(searchTags)) lines.push_back("  - " + tag);
    lines.emplace_back("---");
    return joined(lines, "\n") + "\n\n";
}

std::string MeetingTranscript::logseqPropertyBlock(std::size_t flagCount) const {
    const std::string zone = recordingTimeZone();
    const Instant meetingDate = recordedAt.value_or(startTime_);
    std::vector<std::string> lines;
    lines.push_back("date:: " + exportDateString(meetingDate, zone));
    lines.push_back("start:: " + exportDateTimeString(meetingDate, zone));
    if (recordingTimezone) lines.push_back("timezone:: " + *recordingTimezone);
    if (recordedAt) lines.push_back("imported:: " + exportDateString(startTime_, zone));
    if (endTime) lines.push_back("duration:: " + formatDuration(*endTime - startTime_));
    lines.push_back("meeting-id:: " + id_.lowercaseString());
    lines.push_back("source:: " + std::string(rawValue(source)));
    if (sourceFilename) {
        const std::string component = lastPathComponent(*sourceFilename);
        if (component != "" && component != "/" && component != "." && component != "..") {
            if (auto line = singleLine(component)) lines.push_back("source-filename:: " + *line);
        }
    }
    if (auto calendar = singleLine(calendarEventTitle)) lines.push_back("calendar-event:: " + *calendar);
    if (auto attendees = attendeeEntries(false); !attendees.empty())
        lines.push_back("attendees:: " + joined(attendees, ", "));
    if (auto assignees = exportAssignees(false); !assignees.empty())
        lines.push_back("assignees:: " + joined(assignees, ", "));
    if (flagCount > 0) lines.push_back("flags:: " + std::to_string(flagCount));
    lines.push_back("action_items:: " + std::to_string(actionItemCount(summaryData)));
    std::vector<std::string> tags{"meeting"};
    for (auto& tag : normalizedSearchTags(searchTags)) tags.push_back(std::move(tag));
    lines.push_back("tags:: " + joined(tags, ", "));
    return joined(lines, "\n") + "\n\n";
}

std::string MeetingTranscript::exportHeader(MarkdownFlavor flavor, std::size_t flagCount,
                                            const ObsidianDailyNotes& dailyNotes) const {
    switch (flavor) {
    case MarkdownFlavor::standard:
        return exportFrontMatter(flavor, flagCount, dailyNotes) + markdownHeader(exportSafeTitle(), openInAppLine());
    case MarkdownFlavor::obsidian:
        return exportFrontMatter(flavor, flagCount, dailyNotes) + "# " + exportSafeTitle() + "\n\n" + openInAppLine();
    case MarkdownFlavor::logseq:
        return logseqPropertyBlock(flagCount) + openInAppLine();
    }
    return {};
}

std::string MeetingTranscript::markdownTranscriptBody(const FlaggedMomentPlan& plan,
                                                      const std::vector<MeetingFlag>& flags,
                                                      MarkdownFlavor flavor) const {
    const auto bySegment = MeetingFlagTranscriptMarker::flagsBySegment(flags, segments);
    std::string body;
    for (const auto& segment : segments) {
        std::string blockReference;
        if (flavor == MarkdownFlavor::obsidian) {
            if (auto it = plan.blockIDsBySegment.find(segment.id()); it != plan.blockIDsBySegment.end()) {
                blockReference = " ^" + it->second;
            }
        }
        const auto found = bySegment.find(segment.id());
        const std::vector<MeetingFlag> segmentFlags =
            found == bySegment.end() ? std::vector<MeetingFlag>{} : found->second;
        const auto paragraphs = MeetingFlagTranscriptMarker::paragraphs(segment, segmentFlags);

        std::optional<std::size_t> anchor;
        for (std::size_t i = 0; i < paragraphs.size(); ++i) {
            if (paragraphs[i].isFlagged) {
                anchor = i;
                break;
            }
        }
        if (!anchor && !blockReference.empty() && !paragraphs.empty()) anchor = paragraphs.size() - 1;

        const std::string prefix =
            "**[" + formatTimestamp(segment.startTime(), startTime_) + "] " + segment.speakerId() + ":**";
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < paragraphs.size(); ++i) {
            std::string line = paragraphs[i].isFlagged ? "🔖 " : "";
            if (i == 0) line += prefix + " ";
            line += paragraphs[i].text;
            if (anchor && *anchor == i) line += blockReference;
            lines.push_back(std::move(line));
        }
        body += joined(lines, "\n\n") + "\n\n";
    }
    return body;
}

std::string MeetingTranscript::toExportMarkdown(const std::vector<MeetingNote>& notes,
                                                const std::vector<MeetingFlag>& flags, MarkdownFlavor flavor,
                                                const ObsidianDailyNotes& dailyNotes) const {
    const auto plan = MeetingMarkdown::flaggedMomentPlan(flags, segments);
    std::string out = exportHeader(flavor, plan.moments.size(), dailyNotes);
    if (summaryData) {
        if (auto overview = MeetingMarkdown::tidyModelMarkdown(summaryData->overview.value_or("")); !overview.empty()) {
            out += overview + "\n\n";
        }
        if (auto summary = MeetingMarkdown::tidyModelMarkdown(summaryData->summary); !summary.empty()) {
            out += summary + "\n\n";
        }
        if (summaryData->actionItems && !summaryData->actionItems->empty()) {
            out += MeetingMarkdown::actionItemsSection(*summaryData->actionItems, flavor,
                                                       VaultRoster(speakers, meetingSpeakers)) +
                   "\n";
        }
    }
    if (auto section = MeetingMarkdown::notesSection(notes); !section.empty()) out += section + "\n\n";
    if (auto section = MeetingMarkdown::flaggedMomentsSection(plan, flavor); !section.empty()) out += section + "\n";
    if (!segments.empty()) out += "## Transcript\n\n" + markdownTranscriptBody(plan, flags, flavor);
    return out;
}

}  // namespace quillmere
