#pragma once

#include "Audio/StreamingToken.hpp"
#include "Models/TranscriptionWord.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// When a recording ends in silence the recognizer sometimes emits words in it. The trim finds the
// end of the last voiced audio from the voice-activity probabilities (one per 4,096-sample chunk,
// 0.256 s, from the start of the recording) and drops what lies clearly after it: only when at
// least 2 s of trailing silence were scored, and keeping `hangoverChunks` chunks after the last
// voiced one. Tokens and words beyond the scored end were never judged and stay. The word form
// keeps trailing words that look like genuine speech. All lines are debug lines of the audio log.
struct EofSilenceTrim {
    EofSilenceTrim() = delete;

    // The dictation's token trim: off only when "QUILLMERE_DICTATION_EOF_TRIM" is exactly "0";
    // read on every access.
    static bool dictationTrimEnabled();

    static std::vector<StreamingToken> applyToTokens(const std::vector<StreamingToken>& tokens,
                                                     const std::vector<float>& vadProbs, float threshold,
                                                     std::int64_t hangoverChunks, bool enabled,
                                                     const std::string& logTag);

    // `speechFloorSec` raises the boundary to a speech end the caller knows of.
    static std::vector<TranscriptionWord> applyToWords(const std::vector<TranscriptionWord>& words,
                                                       const std::vector<float>& vadProbs, float threshold,
                                                       std::int64_t hangoverChunks, float minConfidenceFloor,
                                                       bool enabled, std::optional<double> speechFloorSec,
                                                       const std::string& logTag);

    // The end of the last span of content words (split at gaps over 2 s) that looks like speech: a
    // mean confidence at or above the floor, and for a single word at least two characters lasting
    // under 2.5 s.
    static std::optional<double> genuineSpeechEnd(const std::vector<TranscriptionWord>& words,
                                                  float minConfidenceFloor);

    // The words starting before `keepUntilSec`, each ending there at the latest.
    static std::vector<TranscriptionWord> trimWords(const std::vector<TranscriptionWord>& words, double keepUntilSec);

private:
    static bool isQualifyingSpan(const std::vector<TranscriptionWord>& span, float minConfidenceFloor);
};

}  // namespace quillmere
