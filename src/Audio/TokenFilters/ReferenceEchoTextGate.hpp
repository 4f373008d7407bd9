#pragma once

#include "Audio/EnvironmentSnapshot.hpp"
#include "Audio/TokenFilters/MeetingIntervals.hpp"
#include "Audio/TokenFilters/PostStopFilterTunables.hpp"
#include "Audio/TokenTiming.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

// The text-level safety net behind the echo canceller: microphone words that repeat, in order and
// a fraction of a second later, what the system channel's transcript just said, while the system
// channel was active and the microphone was not loud, are echo. The meeting worker base filters
// its microphone tokens with it after the meeting; the live meeting worker judges its live text
// with the candidates. Times are seconds on the channel's timeline; levels come per 0.256 s chunk.
namespace ReferenceEchoTextGate {

struct EchoWord {
    std::vector<std::size_t> tokenIndices;  // ascending and contiguous
    std::string text;                       // the tokens joined, the word marker removed
    std::string normalized;                 // the comparison form; may be empty
    double start = 0;
    double end = 0;
    bool operator==(const EchoWord&) const = default;
};

struct EchoTextCandidate {
    std::vector<EchoWord> words;
    bool sysActive = false;
    bool loud = false;
    std::optional<double> matchLag;  // first content word's start minus the matching system word's

    std::vector<std::size_t> tokenIndices() const;
    double end() const { return words.empty() ? 0.0 : words.back().end; }
    std::string normalizedText() const;
};

struct Tunables {
    bool gateEnabled = true;     // QUILLMERE_REF_BLEED_TEXT_GATE: off for "0" or an empty value
    double lagMaxSeconds = 0.6;  // QUILLMERE_REF_ECHO_LAG_MAX_MS, 0...5000 ms
    double jitterSeconds = 0.3;  // QUILLMERE_REF_ECHO_JITTER_MS, 0...3000 ms
    int maxWords = 12;           // QUILLMERE_REF_ECHO_MAX_WORDS, 1...24 (fraction cut off)
    double micLoudDb = -17.0;    // QUILLMERE_REF_ECHO_MIC_LOUD_DB, -37...0 dB
    // Shared with the reference-bleed filter: the word walk's gap, the system channel's loud
    // level and the debug listing.
    double wordIntegrityMaxGapSeconds = 4.0;
    double referenceBleedSysLoudDb = -40.0;
    bool referenceBleedFilterDebugEnabled = false;

    static Tunables fromEnvironment(const EnvironmentSnapshot& environment);
    void takeShared(const PostStopFilterTunables& shared);
    // Read from the process environment once, on first use.
    static const Tunables& current();
};

inline constexpr double chunkSeconds = 0.256;

// "uh", "um", "mm", "hmm", "mhm", "ah", "oh", "er", "huh", "hm".
const std::set<std::string>& fillerWords();

// Lowercase ASCII letters, digits, "$", "%" and the apostrophe kept, capitals lowered, other ASCII
// dropped; text with any non-ASCII byte goes through the Unicode path (alphanumerics kept, curly
// single quotes made apostrophes).
std::string normalizeEchoWord(std::string_view word);

// The words of the tokens as the reference-bleed filter's word walk finds them, with `maxGap` its
// pause limit.
std::vector<EchoWord> echoWords(const std::vector<TokenTiming>& tokens, const std::vector<TokenTiming>* wordContext,
                                double maxGap = PostStopFilterTunables::current().wordIntegrityMaxGapSeconds);

// Whether the text's last character, closing quotes and brackets skipped, is ?, !, . or ….
bool endsWithTerminalMark(std::string_view text);

// Words split where the pause exceeds `gap` seconds and after words that end a sentence.
std::vector<std::vector<EchoWord>> echoFragments(const std::vector<EchoWord>& words, double gap);

std::vector<EchoTextCandidate>
referenceEchoTextCandidates(const std::vector<TokenTiming>& tokens, const std::vector<TokenTiming>* wordContext,
                            const std::vector<EchoWord>* micWords, const std::vector<TokenTiming>& systemTokens,
                            const std::vector<float>& systemChunkRMSDb, const std::vector<float>& micChunkPeakDb,
                            double sysLoudDb, double micLoudDb, double lagMax, double jitter, int maxWords,
                            double wordGap = PostStopFilterTunables::current().wordIntegrityMaxGapSeconds);

struct FilterResult {
    std::vector<TokenTiming> kept;
    std::vector<TimeInterval> droppedIntervals;
};

// Drops the microphone tokens of every echo fragment, with the current tunables.
FilterResult filterTokensByReferenceEchoText(const std::vector<TokenTiming>& tokens,
                                             const std::vector<TokenTiming>* wordContext,
                                             const std::vector<TokenTiming>& systemTokens,
                                             const std::vector<float>& systemChunkRMSDb,
                                             const std::vector<float>& micChunkPeakDb,
                                             const Tunables& tunables = Tunables::current());

}  // namespace ReferenceEchoTextGate
}  // namespace quillmere
