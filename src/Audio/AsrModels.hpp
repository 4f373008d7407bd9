#pragma once

#include "Sonwright/ASR/Vocabulary.hpp"

namespace quillmere {

using AsrVocabulary = sonwright::Vocabulary;

// The loaded recognition model set as audio capture sees it: handed on unchanged, and only its
// vocabulary is read. Stand-in until the speech engine's model set (`sonwright::AsrModels`,
// whose vocabulary has this type) is available; then this becomes an alias of it.
struct AsrModels {
    AsrVocabulary vocabulary;
};

}  // namespace quillmere
