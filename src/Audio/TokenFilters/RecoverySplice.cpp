#include "Audio/TokenFilters/RecoverySplice.hpp"

#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/StreamingAsrConstants.hpp"

#include <algorithm>

namespace quillmere {

namespace {

// Holes narrower than this are gaps between words, not lost speech.
constexpr double kMinHoleSeconds = 0.3;
// A recovered word must keep this far from the stream's words around the hole.
constexpr double kEdgeMarginSeconds = 0.08;

}  // namespace

RecoverySpliceResult RecoverySplice::recoverySplice(const std::vector<TokenTiming>& stream,
                                                    const std::vector<TokenTiming>& recovered, double duration) {
    if (recovered.empty()) return {RecoverySpliceOutcome::emptyReDecode, stream, 0, 0};
    const auto& assembleWords = VoicedHoleServices::current().assembleWords;
    const auto streamWords = assembleWords(stream);
    const auto batchWords = assembleWords(recovered);
    const auto admitted = SeamRepairCoordinator::dualGridAdditions(
        streamWords, batchWords, kMinHoleSeconds, kEdgeMarginSeconds, StreamingAsrConstants::repairMinWordConfidence(),
        SeamRepairCoordinator::Bounds{0.0, duration});

    std::vector<TokenTiming> spliced;
    for (const auto& token : recovered) {
        const double middle = (token.startTime + token.endTime) / 2.0;
        const bool inside = std::any_of(admitted.begin(), admitted.end(), [&](const TranscriptionWord& word) {
            return middle >= word.start && middle <= word.end;
        });
        if (inside) spliced.push_back(token);
    }
    const auto splicedCount = static_cast<std::int64_t>(spliced.size());
    const auto admittedWordCount = static_cast<std::int64_t>(admitted.size());
    if (stream.size() < spliced.size()) {
        return {RecoverySpliceOutcome::reDecodeMajority, {}, splicedCount, admittedWordCount};
    }
    return {RecoverySpliceOutcome::spliced, orderedMerge(stream, spliced), splicedCount, admittedWordCount};
}

std::vector<TokenTiming> RecoverySplice::orderedMerge(const std::vector<TokenTiming>& stream,
                                                      const std::vector<TokenTiming>& spliced) {
    std::vector<TokenTiming> merged;
    merged.reserve(stream.size() + spliced.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < stream.size() && j < spliced.size()) {
        if (spliced[j].startTime < stream[i].startTime) {
            merged.push_back(spliced[j++]);
        } else {
            merged.push_back(stream[i++]);
        }
    }
    merged.insert(merged.end(), stream.begin() + static_cast<std::ptrdiff_t>(i), stream.end());
    merged.insert(merged.end(), spliced.begin() + static_cast<std::ptrdiff_t>(j), spliced.end());
    return merged;
}

sonwright::ASRResult RecoverySplice::assembleResult(const std::vector<TokenTiming>& tokens, double duration,
                                                    double processingTime) {
    sonwright::ASRResult result;
    double confidenceSum = 0;
    for (const auto& token : tokens) {
        result.text += token.token;
        confidenceSum += token.confidence;
    }
    // No tokens, no confidence: 0 rather than the 0/0 of an empty mean.
    result.confidence = tokens.empty() ? 0.0f : static_cast<float>(confidenceSum / static_cast<double>(tokens.size()));
    result.duration = duration;
    result.processingTime = processingTime;
    result.tokenTimings = tokens;
    return result;
}

}  // namespace quillmere
