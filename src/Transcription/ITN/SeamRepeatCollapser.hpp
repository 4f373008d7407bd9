#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Folds a word that a window seam doubled back into one: the recognizer sometimes ends a sentence
// in the middle of a phrase and repeats its last word in lower case at the start of the next window
// ("we need to. to go" reads "we need to go"). Pure; switched off by QUILLMERE_SEAM_REPEAT_COLLAPSE=0.
struct SeamRepeatCollapser {
    SeamRepeatCollapser() = delete;

    static std::string collapseLowercaseSeamRepeat(std::string_view text);
};

}  // namespace quillmere
