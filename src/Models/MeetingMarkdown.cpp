#include "Models/MeetingMarkdown.hpp"

#include "Models/NotBuiltYetError.hpp"

namespace quillmere {

std::optional<std::string> ObsidianDailyNotes::link(Instant, const std::string&) const {
    throw NotBuiltYetError("ObsidianDailyNotes.link(for:in:)");
}

std::string SpeakerLabel::stripRenameSuffixes(const std::string&) {
    throw NotBuiltYetError("SpeakerLabel.stripRenameSuffixes(_:)");
}

bool SpeakerLabel::isPlaceholder(const std::string&) { throw NotBuiltYetError("SpeakerLabel.isPlaceholder(_:)"); }

std::optional<std::string> VaultWikilink::safe(const std::string&) { throw NotBuiltYetError("VaultWikilink.safe(_:)"); }

VaultRoster::VaultRoster(std::set<std::string> speakers, std::vector<MeetingSpeaker> meetingSpeakers)
    : speakers_(std::move(speakers)), meetingSpeakers_(std::move(meetingSpeakers)) {}

std::vector<std::string> VaultRoster::assignees(const std::vector<ActionItem>&, bool) const {
    throw NotBuiltYetError("VaultRoster.assignees(from:quotesValues:)");
}

std::optional<std::string> VaultRoster::linkTarget(const std::string&) const {
    throw NotBuiltYetError("VaultRoster.linkTarget(for:)");
}

FlaggedMomentPlan MeetingMarkdown::flaggedMomentPlan(const std::vector<MeetingFlag>&,
                                                     const std::vector<MeetingSpeakerSegment>&) {
    throw NotBuiltYetError("MeetingMarkdown.flaggedMomentPlan(flags:segments:)");
}

std::string MeetingMarkdown::tidyModelMarkdown(const std::string&) {
    throw NotBuiltYetError("MeetingMarkdown.tidyModelMarkdown(_:)");
}

std::string MeetingMarkdown::actionItemsSection(const std::vector<ActionItem>&, MarkdownFlavor, const VaultRoster&) {
    throw NotBuiltYetError("MeetingMarkdown.actionItemsSection(_:flavor:roster:)");
}

std::string MeetingMarkdown::notesSection(const std::vector<MeetingNote>&) {
    throw NotBuiltYetError("MeetingMarkdown.notesSection(_:)");
}

std::string MeetingMarkdown::flaggedMomentsSection(const FlaggedMomentPlan&, MarkdownFlavor) {
    throw NotBuiltYetError("MeetingMarkdown.flaggedMomentsSection(_:flavor:)");
}

std::map<Uuid, std::vector<MeetingFlag>>
MeetingFlagTranscriptMarker::flagsBySegment(const std::vector<MeetingFlag>&,
                                            const std::vector<MeetingSpeakerSegment>&) {
    throw NotBuiltYetError("MeetingFlagTranscriptMarker.flagsBySegment(flags:in:)");
}

std::vector<MeetingFlagTranscriptMarker::Paragraph>
MeetingFlagTranscriptMarker::paragraphs(const MeetingSpeakerSegment&, const std::vector<MeetingFlag>&) {
    throw NotBuiltYetError("MeetingFlagTranscriptMarker.paragraphs(of:flags:)");
}

}  // namespace quillmere
