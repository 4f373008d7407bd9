#pragma once

#include "Core/Instant.hpp"

#include <optional>
#include <string>

namespace quillmere {

// The Markdown dialect of a notes destination.
enum class MarkdownFlavor { standard, obsidian, logseq };

// The daily-notes settings of an Obsidian vault (owned by the context-sources subsystem).
struct ObsidianDailyNotes {
    std::string folder;
    std::string dateFormat = "YYYY-MM-DD";

    // The wikilink of the daily note of `moment` read in `zone`, or nothing.
    std::optional<std::string> link(Instant moment, const std::string& zone) const;
};

}  // namespace quillmere
