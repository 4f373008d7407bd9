#include "Audio/FileImportProcessor.hpp"

#include "Audio/NotBuiltYet.hpp"

namespace quillmere {

std::vector<sonwright::TokenTiming> FileImportProcessor::convertToTokenTimings(const std::vector<StreamingToken>&,
                                                                               const sonwright::Vocabulary&) {
    reportNotBuiltYet("FileImportProcessor");
    return {};
}

std::vector<TranscriptionWord> FileImportProcessor::assembleWords(const std::vector<sonwright::TokenTiming>&) {
    reportNotBuiltYet("FileImportProcessor");
    return {};
}

}  // namespace quillmere
