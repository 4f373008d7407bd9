#include "Audio/RefSpliceDetector.hpp"

#include "Audio/RefSpliceScan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {

void RefSpliceDetector::EnvDeque::dropFirst(std::size_t n) {
    head += std::min(n, count());
    if (head > 4096 && 2 * head >= buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

RefSpliceDetector::RefSpliceDetector(const RefRealignConfig& config)
    : cfg(config), capacity(static_cast<std::int64_t>(config.windowHops) + config.searchMaxHops +
                            std::max<std::int64_t>(0, -static_cast<std::int64_t>(config.searchMinHops))) {
    const auto reserve = static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0) + 1);
    envMic.buffer.reserve(reserve);
    envRef.buffer.reserve(reserve);
}

void RefSpliceDetector::push(float micRms, float refRms) {
    envMic.append(micRms);
    envRef.append(refRms);
    if (static_cast<std::int64_t>(envMic.count()) > capacity) {
        const auto surplus = static_cast<std::size_t>(static_cast<std::int64_t>(envMic.count()) - capacity);
        envMic.dropFirst(surplus);
        envRef.dropFirst(surplus);
    }
    hopsSinceEval += 1;
    if (cooldownRemaining > 0) cooldownRemaining -= 1;
}

std::optional<LagEstimate> RefSpliceDetector::bestLag() {
    if (static_cast<std::int64_t>(envMic.count()) < capacity) return std::nullopt;
    const auto mic = envMic.live();
    const auto ref = envRef.live();
    const std::int64_t end = static_cast<std::int64_t>(cfg.searchMaxHops) + cfg.windowHops;
    if (static_cast<std::int64_t>(mic.size()) < end ||
        static_cast<std::int64_t>(ref.size()) < end - static_cast<std::int64_t>(cfg.searchMinHops)) {
        return std::nullopt;
    }
    return RefSpliceScan::bestEnvelopeLag(mic, ref, cfg.windowHops, end, cfg.searchMinHops, cfg.searchMaxHops,
                                          micWinScratch);
}

RefRealignAction RefSpliceDetector::processEstimate(const std::optional<LagEstimate>& estimate) {
    if (pendingJumpHops) {
        pendingEvalAge += 1;
        if (pendingEvalAge > cfg.pendingMaxEvalAge) {
            pendingJumpHops.reset();
            pendingEvalAge = 0;
        }
    }
    if (!estimate || estimate->corr < cfg.corrFloor) return RefRealignAction::none();
    const std::int32_t lag = estimate->lag;
    if (!anchorHops) {
        seedEstimates.push_back(lag);
        if (static_cast<std::int32_t>(seedEstimates.size()) >= cfg.anchorSeedCount) {
            auto sorted = seedEstimates;
            std::sort(sorted.begin(), sorted.end());
            if (sorted.back() - sorted.front() > 2 * cfg.agreeToleranceHops) {
                seedEstimates.erase(seedEstimates.begin());
            } else {
                anchorHops = static_cast<float>(sorted[sorted.size() / 2]);
            }
        }
        return RefRealignAction::none();
    }
    const auto rounded = static_cast<std::int32_t>(std::lround(*anchorHops));
    const std::int32_t jump = lag - rounded;
    if (std::abs(jump) < cfg.jumpThresholdHops) {
        *anchorHops += (static_cast<float>(lag) - *anchorHops) * 0.1f;
        pendingJumpHops.reset();
        pendingEvalAge = 0;
        return RefRealignAction::none();
    }
    if (pendingJumpHops && std::abs(*pendingJumpHops - lag) <= cfg.agreeToleranceHops) {
        // Confirmed: the owner re-anchors its pairing, so the old envelopes no longer line up.
        envMic.clear();
        envRef.clear();
        pendingJumpHops.reset();
        pendingEvalAge = 0;
        cooldownRemaining = cfg.cooldownHops;
        return RefRealignAction::realign(jump);
    }
    pendingJumpHops = lag;
    pendingEvalAge = 0;
    return RefRealignAction::none();
}

}  // namespace quillmere
