#pragma once

#include "Sonwright/ASR/ASRResult.hpp"

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace quillmere {

// The speech engine's recognised token: a token that begins a word starts with "▁" or a space;
// times are seconds on the channel's timeline.
using TokenTiming = sonwright::TokenTiming;

// What the reference echo-text gate uses of the meeting worker base (`BaseMeetingWorker`): its
// word walk, its interval merge and three of its tunables. The worker base sits above this area,
// so the gate reaches it through this record.
struct BaseMeetingWorkerServices {
    using Interval = std::pair<double, double>;
    // Called once per finished word with that word's token indices (possibly none).
    using EmitWord = std::function<void(const std::vector<std::size_t>& tokenIndices)>;
    // Called with the index of a bare word-boundary token.
    using ForceKeep = std::function<void(std::size_t index)>;

    std::function<void(const std::vector<TokenTiming>& tokens, const std::vector<TokenTiming>* wordContext,
                       double maxGap, const EmitWord& emit, const ForceKeep& forceKeep)>
        walkBleedWords;
    std::function<std::vector<Interval>(std::vector<Interval> intervals, double gapMerge)> coalesceIntervals;
    double wordIntegrityMaxGapSeconds = 4.0;
    double referenceBleedSysLoudDb = -40.0;
    bool referenceBleedFilterDebugEnabled = false;

    // The meeting worker base's own. It is not built yet: its word walk finds no words and its
    // merge returns no intervals (both say so once in the log), and the tunables are their
    // defaults.
    static const BaseMeetingWorkerServices& meetingWorker();
};

}  // namespace quillmere
