#pragma once

#include "Audio/StreamingAsrResult.hpp"

#include <cstdint>
#include <vector>

namespace quillmere {

// While voice activity says the speaker is still talking, the last utterance of a channel is often
// a short, doubtful fragment that the next refresh rewrites: it is held back from display until it
// is longer or more confident. Only the last utterance is ever held, one per call.
struct TailUtteranceGate {
    TailUtteranceGate() = delete;

    // Utterances with fewer words may be held: "QUILLMERE_TAIL_GATE_MAX_WORDS", an integer of at
    // least 1, default 8. Read once.
    static std::int64_t maxGatedWords();

    struct Gated {
        std::vector<StreamingAsrResult> gated;  // what to show
        bool heldTrailing = false;              // the last utterance was held back
    };

    // Holds the last utterance when voice is active, it has fewer than `maxGatedWords` words and the
    // lowest confidence of its last three tokens lies below `confThreshold`.
    static Gated gate(const std::vector<StreamingAsrResult>& utterances, bool vadActive, float confThreshold,
                      std::int64_t maxGatedWords);
};

}  // namespace quillmere
