#pragma once

#include "Sonwright/ASR/Vocabulary.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// The recognizer vocabulary every worker of a run shares, fixed when it is made: token id to piece
// text, the id of each piece, the ids of pieces that carry digits or money signs, and the token
// sequences that spell number words. Lookups by id go through a dense index, so turning tokens into
// text costs no search. Immutable once built, so any thread may read it; the models manager builds
// one per process and hands the same object to every worker.
class SharedVocabulary {
public:
    SharedVocabulary() = default;
    explicit SharedVocabulary(sonwright::Vocabulary table);
    // The dense index points into the table, so a copy would point into its source.
    SharedVocabulary(const SharedVocabulary&) = delete;
    SharedVocabulary& operator=(const SharedVocabulary&) = delete;

    const sonwright::Vocabulary& table() const { return table_; }
    bool empty() const { return table_.empty(); }
    // The piece of `tokenId`, or nullptr when the table has none.
    const std::string* operator[](std::int64_t tokenId) const;

    // Piece to id; when two ids share a piece, the larger id wins.
    const std::map<std::string, std::int64_t>& reverseTable() const { return reverseTable_; }
    // Ids whose piece holds a numeric character (digits, vulgar fractions and the like) or one of
    // "$", "€", "£", "¥", "%".
    const std::set<std::int64_t>& numberOrCurrencyTokenIds() const { return numberOrCurrencyTokenIds_; }
    // For each number word the vocabulary can spell, the ids that spell it.
    const std::map<std::string, std::vector<std::int64_t>>& numberWordTokens() const { return numberWordTokens_; }

    // The ids spelling `word`: its number-word entry, else the first way the vocabulary can spell it
    // (worked out again on every call), else none.
    std::optional<std::vector<std::int64_t>> tokenIds(const std::string& word) const;

    // The preferred pieces of fifteen number words whose plain segmentation would split them badly.
    static const std::map<std::string, std::vector<std::string>>& preferredNumberWordPieces();
    // The 96 number words, in their fixed order.
    static const std::vector<std::string>& numberWords();

private:
    std::optional<std::int64_t> pieceId(const std::string& piece) const;

    sonwright::Vocabulary table_;
    std::vector<const std::string*> dense_;  // index = token id, for ids from 0 below `dense_.size()`
    std::map<std::string, std::int64_t> reverseTable_;
    std::set<std::int64_t> numberOrCurrencyTokenIds_;
    std::map<std::string, std::vector<std::int64_t>> numberWordTokens_;
};

}  // namespace quillmere
