#pragma once

#include "Audio/TokenFilters/MeetingIntervals.hpp"
#include "Audio/TokenFilters/PostStopFilterTunables.hpp"
#include "Audio/TokenTiming.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerManager.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere {

// What the detailed voice-activity filter kept: the tokens, the spans the mutter rescue restored
// (merged with a 0.5 s gap) and one flag per input token.
struct VadTokenFilterResult {
    std::vector<TokenTiming> kept;
    std::vector<TimeInterval> mutterRescueIntervals;
    std::vector<bool> keepMask;
    bool operator==(const VadTokenFilterResult&) const = default;
};

// Drops recognised tokens (and diarization chunks) where the voice-activity model heard no speech.
// A token is judged on the peak probability within the hangover around the chunk of its midpoint.
// Three kinds survive anyway: confident tokens at the very start of the recording (the model needs
// a moment to wake), the continuation pieces of a word whose head passed, and runs of quiet but
// confident words while the other channel was silent (someone muttering near the microphone).
struct VadTokenFilter {
    VadTokenFilter() = delete;

    // `chunkRMSDb` (this channel's levels) only feeds the logs; `systemChunkRMSDb` (the other
    // channel's) is the reference of the mutter rescue, which needs it present. The cold-start pair,
    // the word-integrity gap, the debug listing and the system-loud level come from `tunables`.
    static VadTokenFilterResult
    filterTokensByVadDetailed(const std::vector<TokenTiming>& tokens, const std::vector<float>& vadProbabilities,
                              std::string_view source, float threshold, std::int64_t hangoverChunks,
                              const std::vector<float>* chunkRMSDb, const std::vector<float>* systemChunkRMSDb,
                              bool mutterRescue, std::int64_t mutterMinWords, float mutterMinConfidence,
                              double mutterRefQuietSecs, bool logSummary,
                              const PostStopFilterTunables& tunables = PostStopFilterTunables::current());

    // The detailed filter's kept tokens without a reference (no mutter rescue), summaries logged.
    static std::vector<TokenTiming>
    filterTokensByVad(const std::vector<TokenTiming>& tokens, const std::vector<float>& vadProbabilities,
                      std::string_view source, float threshold, std::int64_t hangoverChunks,
                      const std::vector<float>* chunkRMSDb,
                      const PostStopFilterTunables& tunables = PostStopFilterTunables::current());

    // The chunks whose span (widened by the hangover) reaches the threshold, in order.
    static std::vector<sonwright::ChunkEmbedding>
    filterChunksByVad(const std::vector<sonwright::ChunkEmbedding>& chunks, const std::vector<float>& vadProbabilities,
                      std::string_view source, float threshold, std::int64_t hangoverChunks);

    // A token whose text begins with "▁" or a space starts a word.
    static bool isWordStart(std::string_view token);
};

}  // namespace quillmere
