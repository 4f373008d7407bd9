#include "Audio/DictationServices.hpp"

#include "Audio/NotBuiltYet.hpp"

namespace quillmere {

DictationServices DictationServices::standIns() {
    DictationServices services;
    services.normalize = [](const std::string& text) {
        reportNotBuiltYet("InverseTextNormalizer");
        return text;
    };
    services.collectWordBoundaryGaps = [](const std::vector<StreamingToken>&, const AsrVocabulary&) {
        reportNotBuiltYet("GapAnnotator");
        return std::vector<WordBoundaryGap>{};
    };
    services.shouldSuppressGap = [](const WordBoundaryGap&, const std::optional<std::vector<float>>&) {
        reportNotBuiltYet("GapAnnotator");
        return false;
    };
    services.annotateParagraphs = [](const std::string& text, const std::vector<StreamingToken>&,
                                     const AsrVocabulary&) {
        reportNotBuiltYet("ParagraphPauseAnnotator");
        return text;
    };
    services.dumpEnabled = [] { return DictationAudioDump::isEnabled(); };
    services.makeDump = [] { return DictationAudioDump::make(); };
    return services;
}

}  // namespace quillmere
