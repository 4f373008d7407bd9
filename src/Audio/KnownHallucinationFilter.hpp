#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// The transcript text filters' known-hallucination names, as the streaming worker asks them about
// runs of cold-recovered words. The filters are not built yet: the switch is real, and the
// gazetteer is empty, so no run of names is ever found (the first question says "not built yet").
struct KnownHallucinationFilter {
    KnownHallucinationFilter() = delete;

    // Off only when "QUILLMERE_ASR_KNOWN_HALLUC" is exactly "0"; read on every call.
    static bool isEnabled();
    // Half-open ranges of word indices that form runs of gazetteer names at the start and at the end
    // of `words` (one range for a list that is one name run); none with the switch off or fewer than
    // two words.
    static std::vector<std::pair<std::int64_t, std::int64_t>> edgeNameRuns(const std::vector<std::string>& words,
                                                                           bool enabled);
};

// The three sentence terminal marks of the utterance split: ".", "?" and "!".
struct SentenceTerminal {
    SentenceTerminal() = delete;
    static const std::set<char32_t>& marks();
};

}  // namespace quillmere
