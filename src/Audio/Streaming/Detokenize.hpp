#pragma once

#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Audio/StreamingToken.hpp"

#include <string>
#include <vector>

namespace quillmere {

// The one place where a worker's tokens become text. Word-start pieces (beginning with "▁" or a
// space) open a word, a lone marker makes the next piece open one, other pieces continue the word;
// sentence punctuation the decoder glued to a following letter gets a space after it (except after
// abbreviations such as "e.g" and "U.S"); and runs of three or more ASCII letters are parted from
// digits beside them ("abc1" reads "abc 1", "100kHz" "100 kHz", while "2nd" stays). The blank token
// and ids without a piece give no text. Reads only the vocabulary: safe on any thread.
std::string detokenize(const std::vector<StreamingToken>& tokens, const SharedVocabulary& vocabulary);

}  // namespace quillmere
