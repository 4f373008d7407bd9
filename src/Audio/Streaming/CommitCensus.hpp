#pragma once

#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Audio/StreamingToken.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// A diagnostic beside the window pass: after a merge, which tokens of `before` are gone from the
// committed tokens (`after`) and what now stands over their frames. Changes nothing.
struct CommitCensus {
    CommitCensus() = delete;

    // Read once per process: on only when "QUILLMERE_COMMIT_CENSUS" is exactly "1".
    static bool commitCensusEnabled();

    // The census line, or none when `before` is empty or every token of it survived (as a multiset:
    // two equal tokens need two in `after`).
    static std::optional<std::string> censusLine(const std::vector<StreamingToken>& before,
                                                 const std::vector<StreamingToken>& after, std::int64_t window,
                                                 const std::string& label, sonwright::AudioSource source,
                                                 const SharedVocabulary& vocabulary);

    // Writes the census line as a debug line of the speech-recognition log (built only when debug
    // lines are written).
    static void logCommitCensus(const std::vector<StreamingToken>& before, const std::vector<StreamingToken>& after,
                                std::int64_t window, const std::string& label, sonwright::AudioSource source,
                                const SharedVocabulary& vocabulary);
};

}  // namespace quillmere
