#pragma once

#include "Core/Json.hpp"
#include "Sonwright/ASR/ASRPerformanceMetrics.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonwright {

// One recognized token with its place in the audio.
struct TokenTiming {
    std::string token;  // the vocabulary piece, word-boundary mark turned into a space
    std::int64_t tokenId = 0;
    double startTime = 0;  // seconds from the start of the audio
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;
};

// What a transcription returns.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio transcribed
    double processingTime = 0;  // wall seconds the transcription took
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // Seconds of audio per second of processing; unguarded (0 s of processing gives inf or NaN).
    float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

    // A copy with new text and term lists; timings, confidence and metrics stay as they were.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

// Groups token timings into words: a token starting with the word mark or a space begins a
// word, any other continues the current one; "<blank>" and "<pad>" are skipped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

void to_json(quillmere::Json& j, const TokenTiming& t);
void from_json(const quillmere::Json& j, TokenTiming& t);
void to_json(quillmere::Json& j, const WordTiming& w);
void from_json(const quillmere::Json& j, WordTiming& w);
void to_json(quillmere::Json& j, const ASRResult& r);
void from_json(const quillmere::Json& j, ASRResult& r);

}  // namespace sonwright
