#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quillmere {

// Token id to piece text; a piece that begins a word starts with "▁" or a space.
using AsrVocabulary = std::map<std::int64_t, std::string>;

// The loaded recognition model set as audio capture sees it: handed on unchanged, and only its
// vocabulary is read. Stand-in until the speech engine's model set is available here, which
// carries the same vocabulary.
struct AsrModels {
    AsrVocabulary vocabulary;
};

}  // namespace quillmere
