#pragma once

#include "Audio/EnvironmentSnapshot.hpp"

#include <cstdint>

namespace quillmere {

// The tunables of the token filters that run after a meeting (and of the live paths that reuse
// them), read from the process environment. A missing, malformed or out-of-range value gives the
// default silently. The two voice-activity thresholds are the rows of the streaming tunables table
// that the streaming worker reads too, so both sides always agree on them.
struct PostStopFilterTunables {
    float postMeetingVadThreshold = 0.15f;            // QUILLMERE_POST_MEETING_VAD_THRESHOLD, 0...1
    std::int64_t postMeetingVadHangoverChunks = 3;    // QUILLMERE_POST_MEETING_VAD_HANGOVER, 0...20
    double vadColdStartRescueSeconds = 0;             // QUILLMERE_VAD_COLDSTART_SECS, >= 0 (0: rescue off)
    float vadColdStartMinConfidence = 0.85f;          // QUILLMERE_VAD_COLDSTART_CONF, 0...1
    float streamingVadThreshold = 0.5f;               // QUILLMERE_STREAMING_VAD_THRESHOLD, 0...1
    double wordIntegrityMaxGapSeconds = 4.0;          // QUILLMERE_WORD_INTEGRITY_MAX_GAP, any number
    bool mutterRescueEnabled = true;                  // QUILLMERE_MUTTER_RESCUE: off for "0" or empty
    float mutterRescueMinConfidence = 0.5f;           // QUILLMERE_MUTTER_RESCUE_CONF, 0...1
    std::int64_t mutterRescueMinWords = 2;            // QUILLMERE_MUTTER_RESCUE_MIN_WORDS, 1...20
    double mutterRefQuietSeconds = 2.0;               // QUILLMERE_MUTTER_REF_QUIET_SECS, 0...30
    bool postMeetingTokenFilterDebugEnabled = false;  // QUILLMERE_TOKEN_FILTER_DEBUG: on when set at all
    bool referenceBleedFilterEnabled = true;          // QUILLMERE_REF_BLEED_FILTER: off for "0" or empty
    bool liveSystemPhantomPruneVadEnabled = true;     // QUILLMERE_DISABLE_LIVE_SYSTEM_PHANTOM_PRUNE: off for "1"
    float referenceBleedSysLoudDb = -40.0f;           // QUILLMERE_REF_BLEED_SYS_LOUD_DB, -90...0
    float referenceBleedMicCeilDb = -37.0f;           // QUILLMERE_REF_BLEED_MIC_CEIL_DB, -90...0
    float referenceBleedGapDb = 25.0f;                // QUILLMERE_REF_BLEED_GAP_DB, 0...90
    bool referenceBleedFilterDebugEnabled = false;    // QUILLMERE_REF_BLEED_DEBUG: on when set at all

    static PostStopFilterTunables fromEnvironment(const EnvironmentSnapshot& environment);

    // The process's values, read from the environment at the first call and never changed.
    static const PostStopFilterTunables& current();
};

}  // namespace quillmere
