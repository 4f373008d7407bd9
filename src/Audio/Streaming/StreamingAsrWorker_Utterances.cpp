// The transcript handed out as utterances: cut at pauses of more than a second and, on request, at
// sentence ends.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/KnownHallucinationFilter.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Core/Text.hpp"
#include "Sonwright/ASR/TokenLanguageFilter.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

namespace quillmere {

using namespace detail;

namespace {

constexpr double kPauseSeconds = 1.0;

// The piece without its word-start marker.
std::string withoutMarker(const std::string& piece) {
    if (piece.rfind("\u2581", 0) == 0) return piece.substr(3);
    if (piece.rfind(' ', 0) == 0) return piece.substr(1);
    return piece;
}

bool endsInTerminalMark(const std::string& text) {
    const auto last = text::lastScalar(text);
    return last && SentenceTerminal::marks().count(*last);
}

StreamingAsrResult resultOf(StreamingAsrWorker::Utterance utterance, bool isFinal) {
    return StreamingAsrResult{std::move(utterance.text), std::move(utterance.tokens),
                              utterance.endTime - utterance.startTime, isFinal};
}

}  // namespace

std::vector<StreamingAsrWorker::Utterance>
StreamingAsrWorker::splitIntoUtterances(const std::vector<StreamingToken>& tokens, bool splitOnSentence) const {
    const auto& table = vocabulary_->table();
    std::vector<StreamingToken> spoken;
    for (const auto& token : tokens) {
        if (token.tokenId != kBlankId) spoken.push_back(token);
    }
    std::vector<Utterance> utterances;
    std::vector<StreamingToken> open;
    auto close = [&] {
        if (open.empty()) return;
        std::string text = detokenize(open);
        if (!text.empty()) {
            utterances.push_back({open, std::move(text), static_cast<double>(open.front().frameIndex) * 0.08,
                                  static_cast<double>(open.back().frameIndex) * 0.08});
        }
        open.clear();
    };
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        const StreamingToken& t = spoken[i];
        const std::string* piece = table.empty() ? nullptr : (*vocabulary_)[t.tokenId];
        const std::string stripped = piece ? withoutMarker(*piece) : std::string();
        const bool terminal =
            piece && !stripped.empty() && endsInTerminalMark(stripped) && !tokenHasWordContent(t.tokenId, table);
        if (!open.empty()) {
            const double gap =
                static_cast<double>(t.frameIndex) * 0.08 - static_cast<double>(open.back().frameIndex) * 0.08;
            if (gap > kPauseSeconds) {
                if (terminal) {
                    // A mark the decoder emitted late belongs to the words before the pause.
                    StreamingToken lagged = t;
                    lagged.frameIndex = open.back().frameIndex;
                    lagged.decoderFrame = t.frameIndex;
                    open.push_back(lagged);
                    Log::asr().debug([&] {
                        return fmt::format(
                            "🔚 [splitIntoUtterances:{}] attached lagged terminal mark '{}' across {:.2f}s "
                            "gap (clamped to f{})",
                            sourceName(source_), piece ? *piece : std::string(), gap, lagged.frameIndex);
                    });
                    close();
                    continue;
                }
                close();
            }
        }
        open.push_back(t);
        if (splitOnSentence && piece && !stripped.empty() && endsInTerminalMark(stripped)) {
            bool keepOpen = false;
            if (i + 1 < spoken.size()) {
                if (const std::string* next = (*vocabulary_)[spoken[i + 1].tokenId];
                    next && !sonwright::isWordBoundary(*next)) {
                    for (const char32_t c : text::scalars(*next)) {
                        if (text::isLetter(c) || text::isNumber(c)) {
                            keepOpen = true;
                            break;
                        }
                    }
                }
            }
            if (!keepOpen) close();
        }
    }
    close();
    return utterances;
}

StreamingAsrWorker::UtterancesWithFrontier
StreamingAsrWorker::previewUtterancesWithFrontier(bool splitOnSentence, std::optional<double> windowSeconds,
                                                  PreviewCaller caller, const std::stop_token& stop) {
    auto merged = previewMergedTokens(windowSeconds, caller, stop);
    UtterancesWithFrontier result;
    for (auto& utterance : splitIntoUtterances(merged.tokens, splitOnSentence))
        result.utterances.push_back(resultOf(std::move(utterance), false));
    result.committedFrontierSeconds = merged.committedFrontierSeconds;
    result.committedGridSeconds = merged.committedGridSeconds;
    result.previewDecodeEdgeSeconds = merged.previewDecodeEdgeSeconds;
    return result;
}

std::vector<StreamingAsrResult> StreamingAsrWorker::previewAsUtterances(bool splitOnSentence,
                                                                        std::optional<double> windowSeconds,
                                                                        PreviewCaller caller,
                                                                        const std::stop_token& stop) {
    return previewUtterancesWithFrontier(splitOnSentence, windowSeconds, caller, stop).utterances;
}

std::vector<StreamingAsrResult> StreamingAsrWorker::committedUtterances(bool splitOnSentence,
                                                                        std::optional<double> windowSeconds) {
    const auto tail = onStrand([&] { return windowedTail(accumulatedTokens_, windowSeconds); });
    std::vector<StreamingAsrResult> results;
    for (auto& utterance : splitIntoUtterances(tail, splitOnSentence))
        results.push_back(resultOf(std::move(utterance), false));
    return results;
}

std::vector<StreamingAsrResult> StreamingAsrWorker::finalizeAsUtterances(const std::stop_token& stop) {
    const StreamingAsrResult final = finalize(false, stop);
    std::vector<StreamingAsrResult> results;
    for (auto& utterance : splitIntoUtterances(final.tokens, false))
        results.push_back(resultOf(std::move(utterance), true));
    return results;
}

StreamingAsrResult StreamingAsrWorker::detokenizedUtterance(const std::vector<StreamingToken>& tokens,
                                                            bool isFinal) const {
    if (tokens.empty()) return StreamingAsrResult{"", {}, 0, isFinal};
    return StreamingAsrResult{detokenize(tokens), tokens,
                              static_cast<double>(tokens.back().frameIndex) * 0.08 -
                                  static_cast<double>(tokens.front().frameIndex) * 0.08,
                              isFinal};
}

}  // namespace quillmere
