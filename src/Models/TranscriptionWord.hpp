#pragma once

#include "Core/Json.hpp"

#include <string>

namespace quillmere {

// One recognized word with its time on the recording (seconds) and confidence, the word record of
// stored transcription results. JSON keys "word", "start", "end", "confidence".
struct TranscriptionWord {
    std::string word;
    double start = 0;
    double end = 0;
    float confidence = 0;

    bool operator==(const TranscriptionWord&) const = default;
};

void to_json(Json& j, const TranscriptionWord& word);
void from_json(const Json& j, TranscriptionWord& word);

}  // namespace quillmere
