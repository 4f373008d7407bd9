#include "Audio/Streaming/CommitCensus.hpp"

#include "Audio/Streaming/AudioSourceName.hpp"
#include "Audio/Streaming/Detokenize.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Audio/StreamingTunables.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace quillmere {

bool CommitCensus::commitCensusEnabled() { return StreamingTunables::current().commitCensusEnabled; }

std::optional<std::string> CommitCensus::censusLine(const std::vector<StreamingToken>& before,
                                                    const std::vector<StreamingToken>& after, std::int64_t window,
                                                    const std::string& label, sonwright::AudioSource source,
                                                    const SharedVocabulary& vocabulary) {
    if (before.empty()) return std::nullopt;
    std::unordered_map<TokenIdentity, std::int64_t> counts;
    counts.reserve(after.size());
    for (const auto& token : after) ++counts[TokenIdentity(token)];

    std::vector<StreamingToken> removed;
    for (const auto& token : before) {
        auto it = counts.find(TokenIdentity(token));
        if (it != counts.end() && it->second > 0) {
            --it->second;
        } else {
            removed.push_back(token);
        }
    }
    if (removed.empty()) return std::nullopt;

    const auto blank = StreamingAsrConstants::blankTokenId();
    std::int64_t lo = removed.front().frameIndex;
    std::int64_t hi = lo;
    std::vector<StreamingToken> removedWords;
    for (const auto& token : removed) {
        lo = std::min(lo, token.frameIndex);
        hi = std::max(hi, token.frameIndex);
        if (token.tokenId != blank) removedWords.push_back(token);
    }
    std::vector<StreamingToken> keptWords;
    for (const auto& token : after) {
        if (token.tokenId != blank && token.frameIndex >= lo && token.frameIndex <= hi) keptWords.push_back(token);
    }
    return fmt::format(
        "🩸 [CommitCensus:{}:{}:{}] removed {} ({} non-blank) frames {}-{}, kept {} non-blank over that "
        "span: «{}» → «{}»",
        window, audioSourceName(source), label, removed.size(), removedWords.size(), lo, hi, keptWords.size(),
        detokenize(removedWords, vocabulary), detokenize(keptWords, vocabulary));
}

void CommitCensus::logCommitCensus(const std::vector<StreamingToken>& before, const std::vector<StreamingToken>& after,
                                   std::int64_t window, const std::string& label, sonwright::AudioSource source,
                                   const SharedVocabulary& vocabulary) {
    if (!Log::wantsDebugDetail()) return;  // not even the counting when nobody reads the line
    if (auto line = censusLine(before, after, window, label, source, vocabulary)) Log::asr().debug(*line);
}

}  // namespace quillmere
