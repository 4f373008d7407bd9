#pragma once

#include <string>
#include <vector>

namespace quillmere {

// The SQL of the schema: the baseline script, the full-text index statements and the scripts
// that later migrations build. Each constant is built once on first use.
namespace Schema {

// The baseline script of migration "v1" (frozen: later columns belong to later migrations).
const std::string& v1Script();

// The words that, alone or followed by one space and digits, make a placeholder speaker name.
const std::vector<std::string>& placeholderSpeakerPrefixes();
// SQL boolean expression over `expression`: true when its value is a placeholder speaker name.
std::string placeholderSpeakerNamePredicate(const std::string& expression);

// The speakers-column expression for a meeting identifier given as SQL ("m.id", "new.meeting_id").
std::string speakersColumnSelect(const std::string& meetingIdExpr);
// INSERT of full-text rows selected from `meetings m` WHERE `whereClause`.
std::string ftsRowInsertSelect(const std::string& whereClause, bool includeTitle);

// Since "v47" a meeting's full-text row has the rowid meeting_fts_keys gives the meeting, so
// one meeting's row is found by rowid: the unindexed meeting_id column is only read back.
const std::string& rebuildMeetingFTSInsert();     // one meeting, bound by "?"
const std::string& deleteMeetingFTSRow();         // one meeting, bound by "?"
const std::string& rebuildAllMeetingFTSRows();    // every meeting, with title
const std::string& rebuildAllMeetingFTSRowsV6();  // every meeting, without title
const std::string& v6MeetingContentFTS();
const std::string& v8MeetingContentFTSTitle();
const std::string& v47MeetingContentFTSKeys();
const std::string& rebuildAllKeyedMeetingFTSRows();  // every meeting, keyed (since "v47")

std::string v33SpeakerNameSource();
std::string v34MeetingFlagsSegmentBinding(bool carryingSegmentID);

}  // namespace Schema
}  // namespace quillmere
