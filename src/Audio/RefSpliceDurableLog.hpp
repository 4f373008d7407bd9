#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// Lines about lost or repaired system audio in "system-tap-dropouts.log" in the data folder.
namespace RefSpliceDurableLog {

struct Entry {
    double atSeconds = 0;
    double deltaSeconds = 0;
};

// One line for a batch of splices, written on the log's own queue ("app.quillmere.refsplice-
// durable-log"); nothing for no entries.
void append(const std::string& source, const std::vector<Entry>& entries);

// Appends one line (and a line break) on the caller's thread; failures lose the line silently.
void appendLine(const std::string& line);

// Waits until every line handed to `append` so far has been written.
void waitForPendingWrites();

}  // namespace RefSpliceDurableLog
}  // namespace quillmere
