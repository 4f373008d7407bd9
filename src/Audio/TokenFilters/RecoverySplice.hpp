#pragma once

#include "Audio/TokenTiming.hpp"
#include "Core/EnumText.hpp"
#include "Sonwright/ASR/ASRResult.hpp"

#include <cstdint>
#include <vector>

namespace quillmere {

enum class RecoverySpliceOutcome : std::uint8_t {
    emptyReDecode = 0,     // the batch re-decode has no tokens: the stream stays
    reDecodeMajority = 1,  // more would be spliced than the stream holds: the channel failed, use the batch whole
    spliced = 2,           // the selected batch tokens were merged into the stream
};

inline constexpr EnumTextTable<RecoverySpliceOutcome, 3> recoverySpliceOutcomeNames{{
    {RecoverySpliceOutcome::emptyReDecode, "emptyReDecode"},
    {RecoverySpliceOutcome::reDecodeMajority, "reDecodeMajority"},
    {RecoverySpliceOutcome::spliced, "spliced"},
}};

struct RecoverySpliceResult {
    RecoverySpliceOutcome outcome = RecoverySpliceOutcome::emptyReDecode;
    std::vector<TokenTiming> tokens;  // the stream, the merged list, or empty
    std::int64_t splicedCount = 0;
    std::int64_t admittedWordCount = 0;
    bool operator==(const RecoverySpliceResult&) const = default;
};

// Mends a streaming token stream with holes from a batch re-decode of the whole channel: the
// stream stays as it is and only the batch tokens inside words that fit the stream's holes are
// spliced in.
struct RecoverySplice {
    RecoverySplice() = delete;

    // `stream` and `recovered` ascending by start; `duration` the channel's length in seconds.
    static RecoverySpliceResult recoverySplice(const std::vector<TokenTiming>& stream,
                                               const std::vector<TokenTiming>& recovered, double duration);

    // Both lists ascending by start; on equal starts the stream token comes first.
    static std::vector<TokenTiming> orderedMerge(const std::vector<TokenTiming>& stream,
                                                 const std::vector<TokenTiming>& spliced);

    // The texts joined without separator, the mean confidence (0 for no tokens) and the tokens.
    static sonwright::ASRResult assembleResult(const std::vector<TokenTiming>& tokens, double duration,
                                               double processingTime);
};

}  // namespace quillmere
