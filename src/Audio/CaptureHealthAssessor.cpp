#include "Audio/CaptureHealthAssessor.hpp"

#include <algorithm>

namespace quillmere {

CaptureHealthReading CaptureHealthAssessor::assess(const CaptureFlowTotals& totals, Instant now) {
    const double mic = totals.micYieldedSeconds - totals.micConsumedSeconds - totals.micShedSeconds;
    const double system = totals.systemYieldedSeconds - totals.systemConsumedSeconds - totals.systemShedSeconds;
    const double backlog = std::max({mic, system, 0.0});
    if (backlog >= highMarkSeconds) {
        underSince.reset();
        if (!overSince) overSince = now;
        if (!behind && now - *overSince >= behindAfterSeconds) behind = true;
    } else if (backlog <= lowMarkSeconds) {
        overSince.reset();
        if (!underSince) underSince = now;
        if (behind && now - *underSince >= recoveredAfterSeconds) behind = false;
    } else {
        overSince.reset();
        underSince.reset();
    }
    const double lost = totals.micShedSeconds + totals.systemShedSeconds;
    return CaptureHealthReading{behind, lost >= reportedLossSeconds ? std::optional<double>(lost) : std::nullopt};
}

}  // namespace quillmere
