#include "Audio/Streaming/SharedVocabulary.hpp"

#include "Audio/DigitRunVerbalizer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quillmere {

namespace {
// Recognizer vocabularies have a few thousand pieces; ids far beyond that stay in the map.
constexpr std::int64_t kLargestDenseId = 1 << 20;

constexpr const char* kWordMarker = "\u2581";

bool holdsNumberOrCurrency(const std::string& piece) {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(piece.size());
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(piece.data(), offset, length, c);
        if (c < 0) continue;  // an invalid byte is no character at all
        if (c == U'$' || c == U'€' || c == U'£' || c == U'¥' || c == U'%') return true;
        if (u_getNumericValue(c) != U_NO_NUMERIC_VALUE) return true;
    }
    return false;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

SharedVocabulary::SharedVocabulary(sonwright::Vocabulary table) : table_(std::move(table)) {
    if (!table_.empty()) {
        const std::int64_t largest = table_.rbegin()->first;
        if (largest >= 0 && largest < kLargestDenseId) {
            dense_.assign(static_cast<std::size_t>(largest) + 1, nullptr);
            for (const auto& [id, piece] : table_) {
                if (id >= 0) dense_[static_cast<std::size_t>(id)] = &piece;
            }
        }
    }

    for (const auto& [id, piece] : table_) {
        reverseTable_[piece] = id;
        if (holdsNumberOrCurrency(piece)) numberOrCurrencyTokenIds_.insert(id);
    }

    const auto& preferred = preferredNumberWordPieces();
    for (const auto& word : numberWords()) {
        if (auto it = preferred.find(word); it != preferred.end()) {
            std::vector<std::int64_t> ids;
            for (const auto& piece : it->second) {
                auto id = pieceId(piece);
                if (!id) break;
                ids.push_back(*id);
            }
            if (ids.size() == it->second.size()) {
                numberWordTokens_.emplace(word, std::move(ids));
                continue;
            }
        }
        auto spelled = DigitRunVerbalizer::segmentations(word, reverseTable_, 1);
        if (!spelled.empty()) numberWordTokens_.emplace(word, std::move(spelled.front()));
    }
}

std::optional<std::int64_t> SharedVocabulary::pieceId(const std::string& piece) const {
    if (auto it = reverseTable_.find(piece); it != reverseTable_.end()) return it->second;
    // The table may use either word-start marker.
    std::string other;
    if (startsWith(piece, " ")) {
        other = kWordMarker + piece.substr(1);
    } else if (startsWith(piece, kWordMarker)) {
        other = " " + piece.substr(std::char_traits<char>::length(kWordMarker));
    } else {
        return std::nullopt;
    }
    if (auto it = reverseTable_.find(other); it != reverseTable_.end()) return it->second;
    return std::nullopt;
}

const std::string* SharedVocabulary::operator[](std::int64_t tokenId) const {
    if (tokenId >= 0 && tokenId < static_cast<std::int64_t>(dense_.size()))
        return dense_[static_cast<std::size_t>(tokenId)];
    if (tokenId >= 0 && !dense_.empty()) return nullptr;  // beyond the largest id
    auto it = table_.find(tokenId);
    return it == table_.end() ? nullptr : &it->second;
}

std::optional<std::vector<std::int64_t>> SharedVocabulary::tokenIds(const std::string& word) const {
    if (auto it = numberWordTokens_.find(word); it != numberWordTokens_.end()) return it->second;
    auto spelled = DigitRunVerbalizer::segmentations(word, reverseTable_, 1);
    if (spelled.empty()) return std::nullopt;
    return std::move(spelled.front());
}

const std::map<std::string, std::vector<std::string>>& SharedVocabulary::preferredNumberWordPieces() {
    static const std::map<std::string, std::vector<std::string>> pieces{
        {"five", {" f", "ive"}},
        {"nine", {" n", "ine"}},
        {"twelve", {" tw", "el", "ve"}},
        {"fourteen", {" fo", "ur", "te", "en"}},
        {"sixteen", {" si", "x", "te", "en"}},
        {"seventeen", {" se", "v", "ente", "en"}},
        {"eighteen", {" e", "ig", "hte", "en"}},
        {"thirty", {" th", "ir", "ty"}},
        {"forty", {" for", "ty"}},
        {"sixty", {" si", "x", "ty"}},
        {"thousand", {" t", "ho", "us", "and"}},
        {"twelfth", {" tw", "el", "ft", "h"}},
        {"fourteenth", {" fo", "ur", "te", "ent", "h"}},
        {"eighteenth", {" e", "ig", "hte", "ent", "h"}},
        {"dollars", {" doll", "ars"}},
    };
    return pieces;
}

const std::vector<std::string>& SharedVocabulary::numberWords() {
    static const std::vector<std::string> words{
        "zero",       "one",         "two",        "three",      "four",      "five",       "six",        "seven",
        "eight",      "nine",        "ten",        "eleven",     "twelve",    "thirteen",   "fourteen",   "fifteen",
        "sixteen",    "seventeen",   "eighteen",   "nineteen",   "twenty",    "thirty",     "forty",      "fifty",
        "sixty",      "seventy",     "eighty",     "ninety",     "hundred",   "thousand",   "million",    "billion",
        "trillion",   "first",       "second",     "third",      "fourth",    "fifth",      "sixth",      "seventh",
        "eighth",     "ninth",       "tenth",      "eleventh",   "twelfth",   "thirteenth", "fourteenth", "fifteenth",
        "sixteenth",  "seventeenth", "eighteenth", "nineteenth", "twentieth", "thirtieth",  "fortieth",   "fiftieth",
        "sixtieth",   "seventieth",  "eightieth",  "ninetieth",  "hundredth", "thousandth", "millionth",  "billionth",
        "trillionth", "point",       "and",        "o",          "negative",  "minus",      "plus",       "percent",
        "dollars",    "cents",       "dollar",     "cent",       "euros",     "euro",       "pounds",     "pound",
        "pence",      "penny",       "yen",        "o'clock",    "half",      "halves",     "quarter",    "quarters",
        "thirds",     "fourths",     "fifths",     "sixths",     "sevenths",  "eighths",    "ninths",     "tenths",
    };
    return words;
}

}  // namespace quillmere
