#pragma once

#include "Sonwright/ASR/Vocabulary.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

// The recognizer vocabulary every worker of a run shares, fixed when it is made: token id to piece
// text. Lookups by id go through a dense index, so turning tokens into text costs no search.
class SharedVocabulary {
public:
    SharedVocabulary() = default;
    explicit SharedVocabulary(sonwright::Vocabulary table);

    const sonwright::Vocabulary& table() const { return table_; }
    bool empty() const { return table_.empty(); }
    // The piece of `tokenId`, or nullptr when the table has none.
    const std::string* operator[](std::int64_t tokenId) const;

private:
    sonwright::Vocabulary table_;
    std::vector<const std::string*> dense_;  // index = token id, for ids from 0 below `dense_.size()`
};

}  // namespace quillmere
