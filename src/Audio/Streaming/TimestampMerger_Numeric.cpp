#include "Audio/Streaming/MergeNeighbours.hpp"
#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillmere {

using namespace mergetext;

namespace {

bool approximatelyEqual(double x, double y) {
    return std::fabs(x - y) <= 1e-6 * std::max({1.0, std::fabs(x), std::fabs(y)});
}

// A whole-string parse of ASCII digits with an optional decimal part.
std::optional<double> parseNumber(const std::string& s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

// The number pattern: a decimal digit, then digits and commas, then an optional "." with digits;
// then, after optional white space, an optional scale word (matched case-insensitively, as a
// prefix of what follows).
std::vector<double> TimestampMerger::numericValues(std::string_view normalized) {
    std::vector<double> values;
    const std::u32string u = text::scalars(normalized);
    std::size_t i = 0;
    while (i < u.size()) {
        if (!text::isDecimalDigit(u[i])) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < u.size() && (text::isDecimalDigit(u[j]) || u[j] == U',')) ++j;
        if (j + 1 < u.size() && u[j] == U'.' && text::isDecimalDigit(u[j + 1])) {
            j += 2;
            while (j < u.size() && text::isDecimalDigit(u[j])) ++j;
        }
        std::string number;
        for (std::size_t k = i; k < j; ++k)
            if (u[k] != U',') number += text::fromScalar(u[k]);
        std::size_t end = j;
        double multiplier = 1;
        std::size_t w = j;
        while (w < u.size() && text::isWhitespaceOrNewline(u[w])) ++w;
        for (const auto& [word, value] : MergeNeighbours::largeScales()) {
            const std::u32string scale = text::scalars(word);
            if (w + scale.size() > u.size()) continue;
            const std::string candidate =
                text::lowercased(text::fromScalars(std::u32string_view(u).substr(w, scale.size())));
            if (candidate == word) {
                multiplier = static_cast<double>(value);
                end = w + scale.size();
                break;
            }
        }
        if (auto parsed = parseNumber(number)) values.push_back(*parsed * multiplier);
        i = end;
    }
    return values;
}

std::vector<std::string> TimestampMerger::normalizedDigitRuns(std::string_view normalized) {
    std::vector<std::string> runs;
    std::string run;
    const auto endRun = [&] {
        while (!run.empty() && run.back() == '.') run.pop_back();
        if (!run.empty()) runs.push_back(run);
        run.clear();
    };
    for (char32_t c : text::scalars(normalized)) {
        if (text::isNumber(c)) {
            run += text::fromScalar(c);
        } else if (c == U',' && !run.empty()) {
            continue;
        } else if (c == U'.' && !run.empty()) {
            run += '.';
        } else {
            endRun();
        }
    }
    endRun();
    return runs;
}

std::vector<bool> TimestampMerger::intraNumberMarkFlags(const TokenList& tokens, const MergeVocabulary* vocabulary) {
    std::vector<bool> flags(tokens.size(), false);
    if (!vocabulary) return flags;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string* p = piece(vocabulary, tokens[i].tokenId);
        if (!p || (*p != "." && *p != "," && *p != ":")) continue;
        std::optional<std::size_t> before, after;
        for (std::size_t k = i; k-- > 0;)
            if (tokens[k].tokenId != kBlank) {
                before = k;
                break;
            }
        for (std::size_t k = i + 1; k < tokens.size(); ++k)
            if (tokens[k].tokenId != kBlank) {
                after = k;
                break;
            }
        if (!before || !after) continue;
        const std::string* prev = piece(vocabulary, tokens[*before].tokenId);
        const std::string* next = piece(vocabulary, tokens[*after].tokenId);
        if (!prev || !next) continue;
        const auto last = text::lastScalar(*prev);
        const auto first = text::firstScalar(*next);
        if (!last || !first || !text::isNumber(*last) || !text::isNumber(*first)) continue;
        flags[i] = true;
        if (*p == ":") {
            Log::asr().debug([&] {
                return fmt::format("🔬 [intraNumberMark] COLON: clock separator at idx={} f={} prev={} next={}", i,
                                   tokens[i].frameIndex, *prev, *next);
            });
        }
    }
    return flags;
}

bool TimestampMerger::isNumeralWord(std::string_view word) {
    const std::string w(word);
    return hasNumber(w) || MergeNeighbours::allNumberWords().count(w) || MergeNeighbours::largeScales().count(w) ||
           w == "hundred";
}

bool TimestampMerger::isQuantityWord(std::string_view word) {
    const std::string w(word);
    return isNumeralWord(w) || w == "point" || MergeNeighbours::currencies().count(w) ||
           MergeNeighbours::percentWords().count(w) || MergeNeighbours::centWords().count(w);
}

bool TimestampMerger::hasDigitPiece(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    for (const auto& t : tokens) {
        if (t.tokenId == kBlank) continue;
        if (const std::string* p = piece(vocabulary, t.tokenId); p && hasNumber(*p)) return true;
    }
    return false;
}

std::string TimestampMerger::normalizedText(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    return MergeNeighbours::current().normalizeNumbers(renderText(tokens, vocabulary), true);
}

bool TimestampMerger::sharesNumericQuantity(const TokenList& a, const TokenList& b, const MergeVocabulary& vocabulary) {
    const auto hasQuantityWord = [&](const TokenList& tokens) {
        for (const auto& span : contentWordSpans(tokens, vocabulary))
            if (isQuantityWord(span.word)) return true;
        return false;
    };
    if (!hasQuantityWord(a) || !hasQuantityWord(b)) return false;
    const std::string na = normalizedText(a, vocabulary), nb = normalizedText(b, vocabulary);
    const auto ra = normalizedDigitRuns(na), rb = normalizedDigitRuns(nb);
    if (ra.empty() || rb.empty()) return false;
    const auto integerPart = [](const std::string& run) { return run.substr(0, run.find('.')); };
    const auto covered = [&](const std::string& x, const std::vector<std::string>& list) {
        for (const auto& y : list)
            if (y == x || integerPart(x) == y || integerPart(y) == x) return true;
        return false;
    };
    const auto allCovered = [&](const std::vector<std::string>& xs, const std::vector<std::string>& ys) {
        for (const auto& x : xs)
            if (!covered(x, ys)) return false;
        return true;
    };
    if (allCovered(ra, rb) || allCovered(rb, ra)) return true;
    const auto va = numericValues(na), vb = numericValues(nb);
    const auto allNear = [](const std::vector<double>& xs, const std::vector<double>& ys) {
        for (double x : xs) {
            bool found = false;
            for (double y : ys) found = found || approximatelyEqual(x, y);
            if (!found) return false;
        }
        return true;
    };
    if (!va.empty() && !vb.empty() && (allNear(va, vb) || allNear(vb, va))) return true;
    if (ra.size() == 1 && rb.size() == 1 && ra[0].size() == rb[0].size() && ra[0].size() > 2 &&
        ra[0].substr(0, 2) == rb[0].substr(0, 2))
        return hasDigitPiece(a, vocabulary) != hasDigitPiece(b, vocabulary);
    return false;
}

TokenList TimestampMerger::stripSharedQuantityWords(const TokenList& keep, const TokenList& drop,
                                                    const MergeVocabulary* vocabulary) {
    if (!vocabulary || keep.empty() || drop.empty() || !sharesNumericQuantity(keep, drop, *vocabulary)) return drop;
    const auto kept = numericValues(normalizedText(keep, *vocabulary));
    std::vector<bool> marked(drop.size(), false);
    std::vector<SurfaceWordSpan> run;
    const auto endRun = [&] {
        if (run.empty()) return;
        const auto from = run.front().tokenStart, to = run.back().tokenEnd;
        TokenList slice(drop.begin() + from, drop.begin() + to + 1);
        bool match = false;
        for (double v : numericValues(normalizedText(slice, *vocabulary)))
            for (double k : kept) match = match || approximatelyEqual(v, k);
        if (match)
            for (auto i = from; i <= to; ++i) marked[static_cast<std::size_t>(i)] = true;
        run.clear();
    };
    for (const auto& span : surfaceWordSpans(drop, *vocabulary)) {
        const std::string word = lettersAndNumbers(text::lowercased(span.word));
        if (!word.empty() && (isQuantityWord(word) || word == "and")) {
            run.push_back(span);
        } else {
            endRun();
        }
    }
    endRun();
    TokenList out;
    for (std::size_t i = 0; i < drop.size(); ++i)
        if (!marked[i]) out.push_back(drop[i]);
    return out;
}

}  // namespace quillmere
