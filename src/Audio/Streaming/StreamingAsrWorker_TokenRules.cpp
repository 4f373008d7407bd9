// The worker's static token rules: which decoded tokens are accepted, decoder-failure detection,
// endpoint word dedup and the no-op advance, and the small shared utilities.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/KnownHallucinationFilter.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Core/Text.hpp"
#include "Sonwright/ASR/TokenLanguageFilter.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace quillmere {

using namespace detail;

namespace {

// Lower case; apostrophes dropped; letters and digits kept; every other run between kept
// characters one space.
std::string normalizedWord(const std::string& word) {
    std::u32string out;
    bool gap = false;
    for (const char32_t c : text::scalars(text::lowercased(word))) {
        if (c == U'\'' || c == U'\u2019') continue;
        if (text::isLetter(c) || text::isNumber(c)) {
            if (gap && !out.empty()) out += U' ';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return text::fromScalars(out);
}

std::vector<std::string> normalizedWords(const std::vector<StreamingToken>& tokens,
                                         const sonwright::Vocabulary& vocabulary) {
    std::vector<std::string> words;
    for (const auto& span : TimestampMerger::surfaceWordSpans(tokens, vocabulary)) {
        auto norm = normalizedWord(span.word);
        if (!norm.empty()) words.push_back(std::move(norm));
    }
    return words;
}

}  // namespace

std::unordered_set<std::int64_t> StreamingAsrWorker::subwordContinuationTokens(const SharedVocabulary& vocabulary) {
    std::unordered_set<std::int64_t> continuations;
    for (const auto& [id, piece] : vocabulary.table()) {
        if (!sonwright::isWordBoundary(piece)) continuations.insert(id);
    }
    Log::asr().debug([&] {
        return fmt::format(
            "🧊 [StreamingAsrWorker] cold-recover subword boundaries wired: {} continuation token(s) of "
            "{}",
            continuations.size(), vocabulary.table().size());
    });
    return continuations;
}

StreamingAsrWorker::TrimResult
StreamingAsrWorker::trimRecoveredWordFragments(const std::vector<StreamingToken>& stableTokens,
                                               const std::unordered_set<std::int64_t>& recoveredFrames,
                                               const std::unordered_set<std::int64_t>& continuations) {
    if (recoveredFrames.empty() || continuations.empty()) return {stableTokens, 0};
    std::unordered_set<std::int64_t> marked;
    std::size_t i = 0;
    while (i < stableTokens.size()) {
        if (!recoveredFrames.count(stableTokens[i].frameIndex)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < stableTokens.size() && recoveredFrames.count(stableTokens[j].frameIndex) &&
               continuations.count(stableTokens[j].tokenId)) {
            marked.insert(stableTokens[j].frameIndex);
            ++j;
        }
        while (j < stableTokens.size() && recoveredFrames.count(stableTokens[j].frameIndex)) ++j;
        i = std::max(j, i + 1);
    }
    if (marked.empty()) return {stableTokens, 0};
    std::vector<StreamingToken> kept;
    for (const auto& token : stableTokens) {
        if (!marked.count(token.frameIndex)) kept.push_back(token);
    }
    return {std::move(kept), static_cast<std::int64_t>(marked.size())};
}

StreamingAsrWorker::RejectResult
StreamingAsrWorker::rejectHallucinatedColdRuns(const std::vector<StreamingToken>& stableTokens,
                                               const std::unordered_set<std::int64_t>& recoveredFrames,
                                               const sonwright::Vocabulary& vocabulary) {
    const bool enabled = KnownHallucinationFilter::isEnabled();
    if (!enabled || recoveredFrames.empty()) return {stableTokens, {}};
    std::vector<bool> marked(stableTokens.size(), false);
    bool any = false;
    std::vector<std::string> rejected;
    std::size_t i = 0;
    while (i < stableTokens.size()) {
        if (!recoveredFrames.count(stableTokens[i].frameIndex)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < stableTokens.size() && recoveredFrames.count(stableTokens[end].frameIndex)) ++end;
        const std::vector<StreamingToken> run(stableTokens.begin() + static_cast<std::ptrdiff_t>(i),
                                              stableTokens.begin() + static_cast<std::ptrdiff_t>(end));
        const auto spans = TimestampMerger::surfaceWordSpans(run, vocabulary);
        if (spans.size() >= 2) {
            std::vector<std::string> words;
            for (const auto& span : spans) words.push_back(span.word);
            for (const auto& [lo, hi] : KnownHallucinationFilter::edgeNameRuns(words, enabled)) {
                if (lo >= hi || hi > static_cast<std::int64_t>(spans.size())) continue;
                const std::int64_t first = spans[static_cast<std::size_t>(lo)].tokenStart;
                const std::int64_t last = spans[static_cast<std::size_t>(hi - 1)].tokenEnd;
                if (last < first || last >= static_cast<std::int64_t>(run.size())) continue;
                for (std::int64_t k = first; k <= last; ++k) marked[i + static_cast<std::size_t>(k)] = true;
                any = true;
                std::string phrase;
                for (std::int64_t w = lo; w < hi; ++w) {
                    auto word = std::string(spans[static_cast<std::size_t>(w)].word);
                    const auto a = word.find_first_not_of(" \t");
                    const auto b = word.find_last_not_of(" \t");
                    word = a == std::string::npos ? std::string() : word.substr(a, b - a + 1);
                    if (!phrase.empty()) phrase += ' ';
                    phrase += word;
                }
                rejected.push_back(std::move(phrase));
            }
        }
        i = end;
    }
    if (!any) return {stableTokens, {}};
    std::vector<StreamingToken> kept;
    for (std::size_t k = 0; k < stableTokens.size(); ++k) {
        if (!marked[k]) kept.push_back(stableTokens[k]);
    }
    return {std::move(kept), std::move(rejected)};
}

StreamingAsrWorker::SplitTokens StreamingAsrWorker::sparseWindowTokenFilter(
    const std::vector<StreamingToken>& tokens, const std::vector<float>& probabilities, std::int64_t fromSample,
    std::int64_t toSample, std::int64_t hangoverChunks, const std::unordered_set<std::int64_t>& continuations,
    std::int64_t chunkSize, float threshold, std::int64_t frameSamples) {
    if (tokens.empty() || chunkSize < 1 || frameSamples < 1 || fromSample >= toSample) return {tokens, {}};
    const std::int64_t first = std::max<std::int64_t>(fromSample / chunkSize, 0);
    const std::int64_t end =
        std::min<std::int64_t>((toSample + chunkSize - 1) / chunkSize, static_cast<std::int64_t>(probabilities.size()));
    if (first >= end) return {tokens, {}};
    const std::int64_t h = std::max<std::int64_t>(hangoverChunks, 0);
    std::vector<std::pair<std::int64_t, std::int64_t>> speech;
    for (std::int64_t c = first; c < end; ++c) {
        if (probabilities[static_cast<std::size_t>(c)] >= threshold) {
            speech.emplace_back((c - h) * chunkSize, (c + 1 + h) * chunkSize);
        }
    }
    if (speech.empty()) return {tokens, {}};
    const std::int64_t judgedEnd = end * chunkSize;
    auto keeps = [&](std::int64_t frame) {
        const std::int64_t p = frame * frameSamples;
        if (p >= judgedEnd) return true;
        return std::any_of(speech.begin(), speech.end(), [&](const auto& s) { return s.first <= p && p < s.second; });
    };
    SplitTokens result;
    std::size_t i = 0;
    while (i < tokens.size()) {
        std::size_t j = i + 1;
        while (j < tokens.size() && continuations.count(tokens[j].tokenId)) ++j;
        bool kept = false;
        for (std::size_t k = i; k < j && !kept; ++k) {
            kept = keeps(tokens[k].frameIndex) || (tokens[k].decoderFrame && keeps(*tokens[k].decoderFrame));
        }
        auto& into = kept ? result.kept : result.dropped;
        into.insert(into.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i),
                    tokens.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    return result;
}

bool StreamingAsrWorker::decodeFailureVadArmEnabled() { return StreamingAsrConstants::decodeFailureVadArm(); }

bool StreamingAsrWorker::tokenHasWordContent(std::int64_t tokenId, const sonwright::Vocabulary& vocabulary) {
    if (vocabulary.empty()) return true;
    auto it = vocabulary.find(tokenId);
    if (it == vocabulary.end()) return true;
    // Only white space, the word marker and the six marks: no word content.
    for (const char32_t c : text::scalars(it->second)) {
        if (text::isWhitespaceOrNewline(c) || c == U'\u2581') continue;
        if (!nonWordPunctuationMarks().count(c)) return true;
    }
    return false;
}

const std::set<char32_t>& StreamingAsrWorker::nonWordPunctuationMarks() {
    static const std::set<char32_t> marks{U'.', U',', U'?', U'!', U';', U':'};
    return marks;
}

double StreamingAsrWorker::percentileValue(const std::vector<double>& sorted, double percentile) {
    if (sorted.empty()) return 0;
    const double p = std::isnan(percentile) ? 0.0 : std::clamp(percentile, 0.0, 1.0);
    const auto last = static_cast<std::int64_t>(sorted.size()) - 1;
    const auto index = std::clamp<std::int64_t>(static_cast<std::int64_t>(p * static_cast<double>(last)), 0, last);
    return sorted[static_cast<std::size_t>(index)];
}

std::vector<StreamingToken> StreamingAsrWorker::addGlobalOffset(const std::vector<StreamingToken>& tokens,
                                                                std::int64_t offset) {
    std::vector<StreamingToken> shifted;
    shifted.reserve(tokens.size());
    for (const auto& token : tokens) shifted.push_back(token.shifted(offset));
    return shifted;
}

std::optional<std::int64_t> StreamingAsrWorker::committedFrontierFrame(const std::vector<StreamingToken>& tokens) {
    if (tokens.empty()) return std::nullopt;
    std::int64_t frontier = std::numeric_limits<std::int64_t>::min();
    for (const auto& token : tokens) frontier = std::max(frontier, token.frameIndex);
    return frontier;
}

StreamingAsrWorker::DropResult
StreamingAsrWorker::dropProvisionalTokens(const std::vector<StreamingToken>& tokens,
                                          const std::vector<StreamingToken>& provisional) {
    if (provisional.empty()) return {tokens, 0};
    std::unordered_map<TokenIdentity, std::int64_t> counts;
    for (const auto& token : provisional) ++counts[TokenIdentity(token)];
    std::vector<bool> removed(tokens.size(), false);
    std::int64_t count = 0;
    for (std::size_t i = tokens.size(); i-- > 0;) {
        auto it = counts.find(TokenIdentity(tokens[i]));
        if (it != counts.end() && it->second > 0) {
            --it->second;
            removed[i] = true;
            ++count;
        }
    }
    if (count == 0) return {tokens, 0};
    std::vector<StreamingToken> kept;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!removed[i]) kept.push_back(tokens[i]);
    }
    return {std::move(kept), count};
}

// ---- endpoint word dedup and the no-op advance

StreamingAsrWorker::DedupResult StreamingAsrWorker::dedupEndpointWordsAgainstCommittedTail(
    const std::vector<StreamingToken>& admitted, const std::vector<StreamingToken>& accumulated,
    const sonwright::Vocabulary& vocabulary, std::int64_t maxWordsToCheck, std::int64_t maxFrameGap,
    const std::vector<StreamingToken>& passPreCut) {
    const DedupResult unchanged{admitted, 0, {}};
    if (admitted.empty() || accumulated.empty() || maxWordsToCheck < 1) return unchanged;
    const auto tailCount = static_cast<std::size_t>(
        std::min<std::int64_t>(maxWordsToCheck * 6, static_cast<std::int64_t>(accumulated.size())));
    const std::vector<StreamingToken> tail(accumulated.end() - static_cast<std::ptrdiff_t>(tailCount),
                                           accumulated.end());
    const auto committedWords = normalizedWords(tail, vocabulary);
    if (committedWords.empty()) return unchanged;

    struct Entry {
        std::string norm;
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    std::vector<Entry> entries;
    for (const auto& span : TimestampMerger::surfaceWordSpans(admitted, vocabulary)) {
        auto norm = normalizedWord(span.word);
        if (!norm.empty()) entries.push_back({std::move(norm), span.tokenStart, span.tokenEnd});
    }
    if (entries.empty()) return unchanged;

    const auto lastSpoken = std::find_if(accumulated.rbegin(), accumulated.rend(),
                                         [](const auto& token) { return token.tokenId != kBlankId; });
    if (lastSpoken == accumulated.rend()) return unchanged;
    if (entries.front().start < 0 || entries.front().start >= static_cast<std::int64_t>(admitted.size()))
        return unchanged;
    const std::int64_t gap =
        admitted[static_cast<std::size_t>(entries.front().start)].frameIndex - lastSpoken->frameIndex;
    if (gap > maxFrameGap) return unchanged;

    const auto c = static_cast<std::int64_t>(committedWords.size());
    std::int64_t matched = 0;
    for (std::int64_t n = std::min({maxWordsToCheck, c, static_cast<std::int64_t>(entries.size())}); n >= 1; --n) {
        bool equal = true;
        for (std::int64_t k = 0; k < n && equal; ++k) {
            equal = entries[static_cast<std::size_t>(k)].norm == committedWords[static_cast<std::size_t>(c - n + k)];
        }
        if (equal) {
            matched = n;
            break;
        }
    }
    if (matched == 0) return unchanged;
    std::vector<std::string> matchedWords;
    for (std::int64_t k = 0; k < matched; ++k) matchedWords.push_back(entries[static_cast<std::size_t>(k)].norm);

    if (!passPreCut.empty()) {
        std::unordered_set<TokenIdentity> admittedIds;
        for (const auto& token : admitted) admittedIds.insert(TokenIdentity(token));
        std::vector<StreamingToken> own;
        for (const auto& token : passPreCut) {
            if (!admittedIds.count(TokenIdentity(token))) own.push_back(token);
        }
        const auto ownWords = normalizedWords(own, vocabulary);
        if (static_cast<std::int64_t>(ownWords.size()) >= matched &&
            std::equal(matchedWords.begin(), matchedWords.end(), ownWords.end() - matched)) {
            Log::asr().debug([&] {
                std::string joined;
                for (const auto& word : matchedWords) joined += (joined.empty() ? "" : " ") + word;
                return "🔚 [endpointPass] WORD-ALIGN strip REFUSED: this decode also read '" + joined +
                       "' before the cut — a spoken repeat";
            });
            return unchanged;
        }
    }
    const auto cut = static_cast<std::size_t>(std::min<std::int64_t>(
        entries[static_cast<std::size_t>(matched - 1)].end + 1, static_cast<std::int64_t>(admitted.size())));
    return {std::vector<StreamingToken>(admitted.begin() + static_cast<std::ptrdiff_t>(cut), admitted.end()), matched,
            std::move(matchedWords)};
}

bool StreamingAsrWorker::endpointNoopAdvanceAllowed(EndpointNoopExit exit, const std::vector<StreamingToken>& decoded,
                                                    std::int64_t lastAccFrame, std::int64_t passFrameLimit,
                                                    std::optional<std::int64_t> lastGapSpeechStartFrame,
                                                    const std::unordered_set<std::int64_t>& continuations,
                                                    const sonwright::Vocabulary& vocabulary) {
    if (exit == EndpointNoopExit::addsNothing) return false;
    for (const auto& token : decoded) {
        if (token.frameIndex < passFrameLimit) continue;
        if (continuations.count(token.tokenId) || tokenHasWordContent(token.tokenId, vocabulary)) return false;
    }
    if (!lastGapSpeechStartFrame) return true;
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    for (const auto& token : decoded) {
        if (token.frameIndex > lastAccFrame && token.frameIndex < passFrameLimit)
            latest = std::max(latest, token.frameIndex);
    }
    return latest >= *lastGapSpeechStartFrame;
}

}  // namespace quillmere
