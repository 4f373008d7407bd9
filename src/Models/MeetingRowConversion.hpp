#pragma once

// Conversions between the meeting records and their database rows. The rows belong to the
// database core; because the records sit above it, the conversions live here.

#include "Core/Uuid.hpp"
#include "Database/Records/MeetingContentRecords.hpp"
#include "Database/Records/MeetingItemRecords.hpp"
#include "Database/Records/MeetingRecord.hpp"
#include "Models/MeetingNote.hpp"
#include "Models/MeetingQA.hpp"
#include "Models/MeetingTranscript.hpp"

#include <optional>
#include <vector>

namespace quillmere {

// The `meetings` row of a meeting. Its summary column holds the summary without its action
// items (they have rows of their own), or NULL when there is no summary or it cannot be encoded.
MeetingRecord makeMeetingRecord(const MeetingTranscript& meeting);

// Rebuilds a meeting from its row and already converted children; nothing when the stored id
// is not a UUID. `speakers` becomes the meeting speakers' display names.
std::optional<MeetingTranscript> toMeetingTranscript(const MeetingRecord& row,
                                                     std::vector<MeetingSpeakerSegment> segments,
                                                     std::vector<MeetingSpeaker> meetingSpeakers,
                                                     std::vector<ActionItem> actionItems,
                                                     std::vector<MeetingFlag> flags);

// A segment row read back: label from the meeting speaker, times re-rounded, fields the row
// does not hold absent or false.
MeetingSpeakerSegment toSegment(const MeetingSegmentRecord& row, const MeetingSpeaker& meetingSpeaker);

MeetingSpeakerRecord makeMeetingSpeakerRecord(const MeetingSpeaker& speaker);
// Nothing when a stored identifier is not a UUID or the name source is unknown.
std::optional<MeetingSpeaker> toMeetingSpeaker(const MeetingSpeakerRecord& row);

MeetingQARecord makeMeetingQARecord(const MeetingQA& qa, const Uuid& meetingId);
MeetingNoteRecord makeMeetingNoteRecord(const MeetingNote& note, const Uuid& meetingId);

}  // namespace quillmere
