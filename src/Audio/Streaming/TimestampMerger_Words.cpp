#include "Audio/Streaming/MergeNeighbours.hpp"
#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"

#include <algorithm>
#include <limits>

namespace quillmere {

using namespace mergetext;

namespace {

const std::set<std::string>& stopWords() {
    static const std::set<std::string> words{"a",    "an",   "the",  "and",   "or",   "but",  "if",    "of",    "to",
                                             "in",   "on",   "at",   "for",   "with", "as",   "is",    "are",   "was",
                                             "were", "be",   "been", "being", "i",    "you",  "he",    "she",   "it",
                                             "we",   "they", "me",   "him",   "her",  "us",   "them",  "my",    "your",
                                             "his",  "its",  "our",  "their", "this", "that", "these", "those", "so"};
    return words;
}

std::string trimFillerBoundary(std::string_view s) { return trimScalars(s, MergeNeighbours::isFillerBoundaryTrim); }

bool isFilledPause(std::string_view word) {
    return MergeNeighbours::filledPauses().count(trimFillerBoundary(text::lowercased(word))) > 0;
}

// Steps 2 to 4 of the content-word rule over (word, start, end) triples.
struct Candidate {
    std::string word;
    std::int64_t start;
    std::int64_t end;
};

std::vector<Candidate> withoutFillers(const std::vector<Candidate>& words) {
    std::vector<Candidate> kept;
    for (const auto& w : words) {
        if (isFilledPause(w.word)) continue;
        std::string reduced = lettersAndNumbers(text::lowercased(w.word));
        if (reduced.empty() || MergeNeighbours::edgeDisfluencies().count(reduced)) continue;
        kept.push_back({std::move(reduced), w.start, w.end});
    }
    std::vector<Candidate> out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i + 1 < kept.size() && ((kept[i].word == "you" && kept[i + 1].word == "know") ||
                                    (kept[i].word == "i" && kept[i + 1].word == "mean"))) {
            ++i;
            continue;
        }
        out.push_back(kept[i]);
    }
    return out;
}

bool isLoneNumber(std::string_view word) {
    const auto scalars = text::scalars(word);
    return text::characterCount(word) == 1 && !scalars.empty() && text::isNumber(scalars.front());
}

}  // namespace

std::vector<TimestampMerger::SurfaceWordSpan> TimestampMerger::surfaceWordSpans(const TokenList& tokens,
                                                                                const MergeVocabulary& vocabulary) {
    std::vector<SurfaceWordSpan> spans;
    std::optional<SurfaceWordSpan> open;
    bool pendingBoundary = false;
    std::int64_t pendingStart = 0;
    const auto close = [&] {
        if (open) spans.push_back(std::move(*open));
        open.reset();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].tokenId == kBlank) continue;
        const std::string* p = piece(vocabulary, tokens[i].tokenId);
        if (!p || p->empty()) continue;
        const auto index = static_cast<std::int64_t>(i);
        if (isWordInitial(*p) && !withoutBoundary(*p).empty()) {
            close();
            open = SurfaceWordSpan{std::string(withoutBoundary(*p)), index, index, false};
            pendingBoundary = false;
        } else if (isBareBoundary(*p)) {
            if (!pendingBoundary) pendingStart = index;
            pendingBoundary = true;
        } else if (pendingBoundary) {
            close();
            open = SurfaceWordSpan{*p, pendingStart, index, false};
            pendingBoundary = false;
        } else if (open) {
            open->word += *p;
            open->tokenEnd = index;
        } else if (spans.empty()) {
            open = SurfaceWordSpan{*p, index, index, true};
        }
    }
    close();
    return spans;
}

std::vector<TimestampMerger::ContentWordSpan> TimestampMerger::contentWordSpans(const TokenList& tokens,
                                                                                const MergeVocabulary& vocabulary) {
    std::vector<Candidate> words;
    for (const auto& span : surfaceWordSpans(tokens, vocabulary)) {
        if (span.orphanHead) continue;
        words.push_back({span.word, span.tokenStart, span.tokenEnd});
    }
    std::vector<ContentWordSpan> out;
    for (auto& w : withoutFillers(words)) {
        if (text::characterCount(w.word) <= 1 && !isLoneNumber(w.word)) continue;
        if (stopWords().count(w.word)) continue;
        out.push_back({std::move(w.word), w.start, w.end});
    }
    return out;
}

std::vector<std::string> TimestampMerger::contentWords(std::string_view textValue) {
    std::vector<Candidate> words;
    for (auto& w : text::splitOnWhitespace(textValue)) words.push_back({std::move(w), 0, 0});
    std::vector<std::string> out;
    for (auto& w : withoutFillers(words)) {
        if (text::characterCount(w.word) <= 1 || stopWords().count(w.word)) continue;
        out.push_back(std::move(w.word));
    }
    return out;
}

std::string TimestampMerger::renderText(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    std::string out;
    out.reserve(tokens.size() * 4);
    bool pendingSpace = false;
    for (const auto& t : tokens) {
        if (t.tokenId == kBlank) continue;
        const std::string* p = piece(vocabulary, t.tokenId);
        if (!p || p->empty()) continue;
        if (isWordInitial(*p)) {
            pendingSpace = true;
            const std::string_view rest = withoutBoundary(*p);
            if (!rest.empty()) {
                if (!out.empty()) out += ' ';
                out += rest;
                pendingSpace = false;
            }
        } else {
            if (pendingSpace && !out.empty()) out += ' ';
            out += *p;
            pendingSpace = false;
        }
    }
    return out;
}

bool TimestampMerger::tokenEquivalent(const StreamingToken& a, const StreamingToken& b,
                                      const MergeVocabulary* vocabulary) {
    if (a.tokenId == b.tokenId) return true;
    const std::string* pa = piece(vocabulary, a.tokenId);
    const std::string* pb = piece(vocabulary, b.tokenId);
    if (!pa || !pb || !isWordInitial(*pa) || !isWordInitial(*pb)) return false;
    const auto prepare = [](std::string_view rest) {
        std::string s = text::replacingOccurrences(rest, "\u2019", "'");
        s = text::replacingOccurrences(s, "\u02BC", "'");
        return trimScalars(s, [](char32_t c) { return c == U'\''; });
    };
    const std::string_view restA = withoutBoundary(*pa), restB = withoutBoundary(*pb);
    if (restA.empty() || restB.empty()) return false;
    const std::string ra = prepare(restA), rb = prepare(restB);
    const auto allCaps = [](const std::string& s) {
        if (text::characterCount(s) <= 1) return false;
        for (char32_t c : text::scalars(s))
            if (!text::isUppercase(c)) return false;
        return true;
    };
    if (allCaps(ra) != allCaps(rb)) return false;
    return text::lowercased(ra) == text::lowercased(rb);
}

bool TimestampMerger::normalizedEquivalent(const TokenList& a, const TokenList& b, const MergeVocabulary* vocabulary) {
    if (!vocabulary) return false;
    const std::string na = normalizedText(a, *vocabulary);
    const std::string nb = normalizedText(b, *vocabulary);
    if (!na.empty() && na == nb) return true;
    if (na.find('-') == std::string::npos && nb.find('-') == std::string::npos) return false;
    const auto dehyphen = [](const std::string& s) {
        std::string joined;
        for (const auto& part : text::components(text::replacingOccurrences(s, "-", " "), " ")) {
            if (part.empty()) continue;
            if (!joined.empty()) joined += ' ';
            joined += part;
        }
        return joined;
    };
    const std::string da = dehyphen(na);
    return !da.empty() && da == dehyphen(nb);
}

bool TimestampMerger::isContentShard(std::string_view word, const std::unordered_set<std::string>& words) {
    const std::string w = text::lowercased(word);
    const std::size_t wLength = text::characterCount(w);
    if (wLength <= 2) return true;
    const auto [value, used] =
        MergeNeighbours::current().parseUnsigned({w}, 0, std::numeric_limits<std::int64_t>::max());
    const bool pointish = w == "point" || w == "dot";
    for (const auto& other : words) {
        const std::string o = text::lowercased(other);
        if (o == w) continue;
        if (used > 0 && hasNumber(o) && o.find(std::to_string(value)) != std::string::npos) return true;
        if (pointish && (o.find('.') != std::string::npos || hasNumber(o))) return true;
        const std::size_t oLength = text::characterCount(o);
        if (oLength < 2) continue;
        if (o.find(w) != std::string::npos || w.find(o) != std::string::npos) return true;
        if (wLength >= 4 && oLength >= 4 && (wLength > oLength ? wLength - oLength : oLength - wLength) <= 2 &&
            text::prefix(w, 4) == text::prefix(o, 4) && editDistance(w, o) <= 2)
            return true;
    }
    return false;
}

bool TimestampMerger::isFullSurfaceLoadBearingWord(std::string_view word, bool orphanHead) {
    if (orphanHead || word.empty() || isPunctuationPiece(word) || isFilledPause(word)) return false;
    const std::string reduced = lettersAndNumbers(word);
    if (text::characterCount(reduced) <= 2 || MergeNeighbours::edgeDisfluencies().count(text::lowercased(reduced)))
        return false;
    for (const auto& w : contentWords(word))
        if (text::characterCount(w) > 2) return true;
    return false;
}

bool TimestampMerger::sharesLoadBearingWordRun(const TokenList& a, const TokenList& b,
                                               const MergeVocabulary& vocabulary) {
    const auto words = [&](const TokenList& tokens) {
        std::vector<std::string> out;
        for (const auto& span : surfaceWordSpans(tokens, vocabulary)) {
            if (span.orphanHead) continue;
            std::string reduced = lettersAndNumbers(text::lowercased(span.word));
            if (!reduced.empty()) out.push_back(std::move(reduced));
        }
        return out;
    };
    const auto wa = words(a), wb = words(b);
    if (wa.size() < 2 || wb.size() < 2) return false;
    std::unordered_set<std::string> content;
    for (const auto& s : contentWordSpans(a, vocabulary)) content.insert(s.word);
    for (const auto& s : contentWordSpans(b, vocabulary)) content.insert(s.word);
    if (content.empty()) return false;
    for (std::size_t i = 0; i + 1 < wa.size(); ++i)
        for (std::size_t j = 0; j + 1 < wb.size(); ++j)
            if (wa[i] == wb[j] && wa[i + 1] == wb[j + 1] && (content.count(wa[i]) || content.count(wa[i + 1])))
                return true;
    return false;
}

std::int64_t TimestampMerger::editDistance(std::string_view a, std::string_view b) {
    const auto ca = text::characters(a), cb = text::characters(b);
    std::vector<std::int64_t> row(cb.size() + 1);
    for (std::size_t j = 0; j <= cb.size(); ++j) row[j] = static_cast<std::int64_t>(j);
    for (std::size_t i = 1; i <= ca.size(); ++i) {
        std::int64_t diagonal = row[0];
        row[0] = static_cast<std::int64_t>(i);
        for (std::size_t j = 1; j <= cb.size(); ++j) {
            const std::int64_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ca[i - 1] == cb[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[cb.size()];
}

bool TimestampMerger::leadsWithSubwordFragment(const TokenList& tokens, const MergeVocabulary* vocabulary) {
    if (!vocabulary) return false;
    for (const auto& t : tokens) {
        if (t.tokenId == kBlank) continue;
        const std::string* p = piece(vocabulary, t.tokenId);
        if (!p || p->empty()) continue;
        return !isWordInitial(*p) && hasLetterOrNumber(*p);
    }
    return false;
}

float TimestampMerger::meanConfidence(const TokenList& tokens, std::int64_t blank) {
    float sum = 0;
    int count = 0;
    for (const auto& t : tokens) {
        if (t.tokenId == blank) continue;
        sum += t.confidence;
        ++count;
    }
    return count == 0 ? 0.0F : sum / static_cast<float>(count);
}

std::optional<float> TimestampMerger::contentSpanScore(const TokenList& tokens, const ContentWordSpan& span,
                                                       const MergeVocabulary& vocabulary) {
    if (span.tokenEnd < span.tokenStart || span.tokenStart < 0 ||
        span.tokenEnd >= static_cast<std::int64_t>(tokens.size()))
        return std::nullopt;
    std::vector<float> taken;
    for (auto i = span.tokenStart; i <= span.tokenEnd; ++i) {
        const auto& t = tokens[static_cast<std::size_t>(i)];
        if (t.tokenId == kBlank) continue;
        const std::string* p = piece(vocabulary, t.tokenId);
        if (p && isBareBoundary(*p)) continue;
        taken.push_back(t.confidence);
    }
    if (taken.empty()) return std::nullopt;
    if (taken.size() == 1) return taken.front();
    float rest = 0;
    for (std::size_t i = 1; i < taken.size(); ++i) rest += taken[i];
    rest /= static_cast<float>(taken.size() - 1);
    return 0.7F * taken.front() + 0.3F * rest;
}

float TimestampMerger::confidenceWeightedContentScore(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    float sum = 0;
    for (const auto& span : contentWordSpans(tokens, vocabulary))
        if (auto score = contentSpanScore(tokens, span, vocabulary)) sum += *score;
    return sum;
}

TimestampMerger::ContentUnits TimestampMerger::contentUnitScores(const TokenList& tokens,
                                                                 const MergeVocabulary& vocabulary) {
    ContentUnits units;
    std::vector<float> run;
    bool marked = false;
    const auto closeRun = [&] {
        if (run.empty()) return;
        float sum = 0;
        for (float s : run) sum += s;
        units.scores.push_back(sum / static_cast<float>(run.size()));
        if (marked) units.hasQuantity = true;
        run.clear();
        marked = false;
    };
    for (const auto& span : contentWordSpans(tokens, vocabulary)) {
        const auto score = contentSpanScore(tokens, span, vocabulary);
        if (!score) continue;
        if (isQuantityWord(span.word)) {
            run.push_back(*score);
            if (isNumeralWord(span.word)) marked = true;
        } else {
            closeRun();
            units.scores.push_back(*score);
        }
    }
    closeRun();
    return units;
}

std::int64_t TimestampMerger::nonSpuriousWordCount(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    std::int64_t count = 0;
    for (const auto& span : surfaceWordSpans(tokens, vocabulary))
        if (!span.orphanHead && hasLetterOrNumber(span.word) && !isFilledPause(span.word)) ++count;
    return count;
}

bool TimestampMerger::isContentlessTokenSpan(const TokenList& tokens, const MergeVocabulary* vocabulary) {
    if (tokens.empty()) return true;
    if (!vocabulary) {
        return std::none_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.tokenId != kBlank; });
    }
    for (const auto& t : tokens) {
        if (t.tokenId == kBlank) continue;
        const std::string* p = piece(vocabulary, t.tokenId);
        if (p && hasLetterOrNumber(*p)) return false;
    }
    return true;
}

std::int64_t TimestampMerger::inclusiveFrameSpan(const TokenList& tokens, std::int64_t blank) {
    std::optional<std::int64_t> lo, hi;
    for (const auto& t : tokens) {
        if (t.tokenId == blank) continue;
        lo = lo ? std::min(*lo, t.frameIndex) : t.frameIndex;
        hi = hi ? std::max(*hi, t.frameIndex) : t.frameIndex;
    }
    return lo ? *hi - *lo + 1 : 0;
}

double TimestampMerger::frameSpanIoU(const TokenList& a, const TokenList& b, std::int64_t blank) {
    const auto bounds = [blank](const TokenList& tokens) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        std::optional<std::pair<std::int64_t, std::int64_t>> r;
        for (const auto& t : tokens) {
            if (t.tokenId == blank) continue;
            if (!r) r = {t.frameIndex, t.frameIndex};
            r->first = std::min(r->first, t.frameIndex);
            r->second = std::max(r->second, t.frameIndex);
        }
        return r;
    };
    const auto ba = bounds(a), bb = bounds(b);
    if (!ba || !bb) return 0;
    const auto [a1, a2] = *ba;
    const auto [b1, b2] = *bb;
    const double intersection = static_cast<double>(std::max<std::int64_t>(0, std::min(a2, b2) - std::max(a1, b1)));
    const double unionSpan = static_cast<double>(std::max(a2, b2) - std::min(a1, b1));
    if (unionSpan > 0) return intersection / unionSpan;
    return a1 == b1 ? 1.0 : 0.0;
}

}  // namespace quillmere
