#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonwright::convert {

// The pieces of a SentencePiece model file (the tokenizer a NeMo archive carries), in id
// order: the model's protobuf is read field by field for its repeated piece entries, every
// other field skipped. ConversionError(invalidTokenizer) when the bytes are not such a model
// or hold no pieces.
std::vector<std::string> readSentencePieces(std::span<const std::uint8_t> model, const std::string& label);

}  // namespace sonwright::convert
