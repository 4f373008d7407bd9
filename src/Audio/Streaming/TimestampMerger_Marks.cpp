#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"

namespace quillmere {

using namespace mergetext;

bool TimestampMerger::isSurfaceMark(char32_t c) {
    switch (c) {
    case U'.':
    case U',':
    case U'!':
    case U'?':
    case U';':
    case U':':
    case U'\u2026':
        return true;
    default:
        return false;
    }
}

namespace {

int priorityOf(char32_t c) {
    switch (c) {
    case U'?':
        return 0;
    case U'!':
        return 1;
    case U'.':
        return 2;
    case U'\u2026':
        return 3;
    case U';':
        return 4;
    case U':':
        return 5;
    case U',':
        return 6;
    default:
        return 7;
    }
}

}  // namespace

int TimestampMerger::markPriority(std::string_view text) {
    int best = 7;
    for (char32_t c : text::scalars(text)) best = std::min(best, priorityOf(c));
    return best;
}

bool TimestampMerger::isPunctuationPiece(std::string_view piece) {
    const std::string_view trimmed = text::trimmedWhitespace(piece);
    if (trimmed.empty()) return false;
    for (char32_t c : text::scalars(trimmed))
        if (!isSurfaceMark(c)) return false;
    return true;
}

std::optional<std::string> TimestampMerger::trailingMarkPiece(std::string_view piece) {
    const std::string_view trimmed = text::trimmedWhitespace(piece);
    if (trimmed.empty() || isPunctuationPiece(trimmed)) return std::nullopt;
    const std::u32string u = text::scalars(trimmed);
    std::size_t start = u.size();
    while (start > 0 && isSurfaceMark(u[start - 1])) --start;
    if (start == u.size()) return std::nullopt;
    return text::fromScalars(std::u32string_view(u).substr(start));
}

const std::set<std::string>& TimestampMerger::sentenceContinuationWords() {
    static const std::set<std::string> words{
        "the",    "a",    "an",   "of",    "to",      "and",    "or",      "but",    "in",      "on",     "at",
        "for",    "with", "from", "by",    "into",    "onto",   "upon",    "within", "without", "among",  "between",
        "during", "than", "per",  "nor",   "because", "unless", "whether", "while",  "whereas", "toward", "towards",
        "my",     "your", "our",  "their", "its",     "his",    "her",     "these",  "those"};
    return words;
}

bool TimestampMerger::isSentenceContinuationWord(std::string_view piece) {
    if (!isWordInitial(piece)) return false;
    std::u32string letters;
    for (char32_t c : text::scalars(text::lowercased(withoutBoundary(piece))))
        if (text::isLetter(c)) letters.push_back(c);
    if (letters.empty()) return false;
    return sentenceContinuationWords().count(text::fromScalars(letters)) > 0;
}

}  // namespace quillmere
