#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// Removes the leftovers of earlier runs by age: only the immediate entries of a folder, hidden
// ones skipped, age taken from the entry's content modification time. An entry whose time
// cannot be read is kept; a folder that cannot be listed is skipped silently. Removals and
// failures are logged; a failed entry is tried again on the next sweep.
namespace StaleEntrySweeper {

using Clock = std::filesystem::file_time_type::clock;

// Entries older than `retentionDays` days, except those named in `excluding`; logged with
// `label` ("interrupted-recording", "raw-mic-dump", ...). Returns the names removed.
std::vector<std::string> sweepStaleFolders(const std::filesystem::path& root, const std::string& label,
                                           int retentionDays, const std::set<std::string>& excluding = {},
                                           Clock::time_point now = Clock::now());

// Entries whose names start with one of `prefixes`, older than `retentionHours` hours.
std::vector<std::string> sweepOrphanedTempEntries(const std::filesystem::path& root,
                                                  const std::vector<std::string>& prefixes, double retentionHours,
                                                  Clock::time_point now = Clock::now());

// The prefixes of temporary session, audio-export, WAV-repair and diarization folders.
const std::vector<std::string>& temporarySessionPrefixes();

}  // namespace StaleEntrySweeper
}  // namespace quillmere
