#pragma once

#include "Audio/AsrModels.hpp"
#include "Audio/DictationAudioDump.hpp"
#include "Audio/StreamingToken.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// A pause between two words of the recognized tokens (frames of 0.08 s).
struct WordBoundaryGap {
    int frameGap = 0;
    double timeGap = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    double contentTimeGap = 0;

    bool operator==(const WordBoundaryGap&) const = default;
};

// What the dictation capture uses of neighbouring subsystems: inverse text normalisation, word
// gaps, paragraph breaks and the debug dump. `standIns()` reports each as "<name>: not built
// yet" once and changes nothing (no normalisation, no gaps, no paragraph breaks, a dump that
// keeps nothing); the subsystems hand their own operations to whoever makes the capture.
struct DictationServices {
    // InverseTextNormalizer.normalize(_:)
    std::function<std::string(const std::string& text)> normalize;
    // GapAnnotator.collectWordBoundaryGaps(tokens:vocabulary:)
    std::function<std::vector<WordBoundaryGap>(const std::vector<StreamingToken>& tokens,
                                               const AsrVocabulary& vocabulary)>
        collectWordBoundaryGaps;
    // GapAnnotator.shouldSuppressGap(gap:vadProbabilities:)
    std::function<bool(const WordBoundaryGap& gap, const std::optional<std::vector<float>>& vadProbabilities)>
        shouldSuppressGap;
    // ParagraphPauseAnnotator.annotate(text:tokens:vocabulary:)
    std::function<std::string(const std::string& text, const std::vector<StreamingToken>& tokens,
                              const AsrVocabulary& vocabulary)>
        annotateParagraphs;
    // DictationAudioDump.isEnabled and a new dump.
    std::function<bool()> dumpEnabled;
    std::function<std::shared_ptr<DictationAudioDump>()> makeDump;

    static DictationServices standIns();
};

}  // namespace quillmere
