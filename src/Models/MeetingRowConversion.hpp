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

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere {

// The `meetings` row of a meeting. Its summary column holds the summary without its action
// items (they have rows of their own), or NULL when there is no summary or it cannot be encoded.
MeetingRecord makeMeetingRecord(const MeetingTranscript& meeting);

// Rebuilds a meeting from its row and already converted children; nothing when the stored id
// is not a UUID. `speakers` becomes the meeting speakers' display names. The stored summary
// gets `actionItems` as they are (absent stays absent); with no readable summary, a non-empty
// list gets a minimal summary generated now.
std::optional<MeetingTranscript> toMeetingTranscript(const MeetingRecord& row,
                                                     std::vector<MeetingSpeakerSegment> segments,
                                                     std::vector<MeetingSpeaker> meetingSpeakers,
                                                     std::optional<std::vector<ActionItem>> actionItems,
                                                     std::vector<MeetingFlag> flags);

// The row of a segment, stamped with the current time. An end before the start is logged and
// swapped, so the row always satisfies the table's span check. The first label a segment is
// stored with becomes its raw label when it has none of its own.
MeetingSegmentRecord makeMeetingSegmentRecord(const MeetingSpeakerSegment& segment, const Uuid& meetingId,
                                              std::int64_t ordinal, const Uuid& meetingSpeakerId);

// A segment row read back: label from the meeting speaker, times re-rounded, fields the row
// does not hold absent or false.
MeetingSpeakerSegment toSegment(const MeetingSegmentRecord& row, const MeetingSpeaker& meetingSpeaker);
// A segment row whose meeting speaker is gone: labelled "Unknown", linked to the row's
// meeting speaker id when that is a UUID.
MeetingSpeakerSegment toOrphanedSegment(const MeetingSegmentRecord& row);

MeetingSpeakerRecord makeMeetingSpeakerRecord(const MeetingSpeaker& speaker);
// Nothing when a stored identifier is not a UUID or the name source is unknown.
std::optional<MeetingSpeaker> toMeetingSpeaker(const MeetingSpeakerRecord& row);

MeetingQARecord makeMeetingQARecord(const MeetingQA& qa, const Uuid& meetingId);
MeetingNoteRecord makeMeetingNoteRecord(const MeetingNote& note, const Uuid& meetingId);

MeetingFlagRecord makeMeetingFlagRecord(const MeetingFlag& flag, const Uuid& meetingId);
// Nothing when the stored id is not a UUID or the source is not "hotkey", "button" or
// "manual"; a segment id that is not a UUID reads as no segment.
std::optional<MeetingFlag> toMeetingFlag(const MeetingFlagRecord& row);

}  // namespace quillmere
