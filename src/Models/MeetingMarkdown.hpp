#pragma once

// The note-export helpers the meeting's Markdown export composes. They belong to the export,
// action-item, speaker-profile and context-source subsystems; until those are built each
// throws NotBuiltYetError.

#include "Core/Uuid.hpp"
#include "Models/ActionItem.hpp"
#include "Models/MarkdownFlavor.hpp"
#include "Models/MeetingFlag.hpp"
#include "Models/MeetingNote.hpp"
#include "Models/MeetingSpeaker.hpp"
#include "Models/MeetingSpeakerSegment.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

namespace SpeakerLabel {
std::string stripRenameSuffixes(const std::string& label);
bool isPlaceholder(const std::string& label);
}  // namespace SpeakerLabel

namespace VaultWikilink {
std::optional<std::string> safe(const std::string& text);
}  // namespace VaultWikilink

// The people of a meeting, used to link names to vault pages.
class VaultRoster {
public:
    VaultRoster(std::set<std::string> speakers, std::vector<MeetingSpeaker> meetingSpeakers);
    std::vector<std::string> assignees(const std::vector<ActionItem>& items, bool quotesValues) const;
    std::optional<std::string> linkTarget(const std::string& owner) const;

private:
    std::set<std::string> speakers_;
    std::vector<MeetingSpeaker> meetingSpeakers_;
};

struct FlaggedMoment {
    MeetingFlag flag;
    std::string blockID;
    std::optional<std::string> paragraph;
};

struct FlaggedMomentPlan {
    std::vector<FlaggedMoment> moments;
    std::map<Uuid, std::string> blockIDsBySegment;
};

namespace MeetingMarkdown {
FlaggedMomentPlan flaggedMomentPlan(const std::vector<MeetingFlag>& flags,
                                    const std::vector<MeetingSpeakerSegment>& segments);
std::string tidyModelMarkdown(const std::string& markdown);
std::string actionItemsSection(const std::vector<ActionItem>& items, MarkdownFlavor flavor, const VaultRoster& roster);
std::string notesSection(const std::vector<MeetingNote>& notes);
std::string flaggedMomentsSection(const FlaggedMomentPlan& plan, MarkdownFlavor flavor);
}  // namespace MeetingMarkdown

namespace MeetingFlagTranscriptMarker {
struct Paragraph {
    std::string text;
    bool isFlagged = false;
};
std::map<Uuid, std::vector<MeetingFlag>> flagsBySegment(const std::vector<MeetingFlag>& flags,
                                                        const std::vector<MeetingSpeakerSegment>& segments);
std::vector<Paragraph> paragraphs(const MeetingSpeakerSegment& segment, const std::vector<MeetingFlag>& flags);
}  // namespace MeetingFlagTranscriptMarker

}  // namespace quillmere
