#pragma once

#include "Audio/StreamingToken.hpp"
#include "Models/TranscriptionWord.hpp"
#include "Sonwright/ASR/ASRResult.hpp"
#include "Sonwright/ASR/Vocabulary.hpp"

#include <vector>

namespace quillmere {

// The media import's word assembly, as the streaming worker's closing ledger record uses it. Media
// import is not built yet: both steps say so once and give nothing.
struct FileImportProcessor {
    FileImportProcessor() = delete;

    // Token timings (piece, id, start and end seconds, confidence) of streaming tokens.
    static std::vector<sonwright::TokenTiming> convertToTokenTimings(const std::vector<StreamingToken>& tokens,
                                                                     const sonwright::Vocabulary& vocabulary);
    // Token timings joined into words.
    static std::vector<TranscriptionWord> assembleWords(const std::vector<sonwright::TokenTiming>& timings);
};

}  // namespace quillmere
