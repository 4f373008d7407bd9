#include "Audio/RefSpliceScan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere::RefSpliceScan {

namespace {

constexpr std::int64_t kRefineWindow = 125;  // 2 s of hops
constexpr std::int64_t kRefineStep = 5;

struct Estimate {
    std::int64_t end;
    std::int32_t lag;
};

// Pearson correlation of two windows of kRefineWindow values; -1 when either is flat.
float windowCorrelation(const float* x, const float* y) {
    float sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (std::int64_t i = 0; i < kRefineWindow; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        syy += y[i] * y[i];
        sxy += x[i] * y[i];
    }
    const float n = static_cast<float>(kRefineWindow);
    const float varX = sxx - sx * sx / n, varY = syy - sy * sy / n;
    if (varX <= 1e-12f || varY <= 1e-12f) return -1.0f;
    return (sxy - sx * sy / n) / std::sqrt(varX * varY);
}

// The hop where the lag changed from `oldLag` to `newLag`, within [s, t].
std::int64_t refineSplicePosition(std::span<const float> envM, std::span<const float> envR, std::int64_t s,
                                  std::int64_t t, std::int32_t oldLag, std::int32_t newLag) {
    const std::int64_t n = static_cast<std::int64_t>(std::min(envM.size(), envR.size()));
    const std::int64_t hi = std::max<std::int64_t>(0, std::max(oldLag, newLag));
    const std::int64_t lo = std::min<std::int64_t>(0, std::min(oldLag, newLag));
    const std::int64_t start = std::max(hi + kRefineWindow, s);
    const std::int64_t end = std::min(n + lo, t);
    std::int64_t result = 0;
    if (end < start) {
        result = (s + t) / 2;
    } else {
        const auto correlationAt = [&](std::int64_t p, std::int32_t lag) {
            const std::int64_t from = p - kRefineWindow - lag;
            if (from < 0 || from + kRefineWindow > static_cast<std::int64_t>(envR.size())) return -1.0f;
            return windowCorrelation(envM.data() + (p - kRefineWindow), envR.data() + from);
        };
        std::int64_t runStart = -1, runLength = 0;
        std::optional<std::int64_t> found;
        for (std::int64_t p = start; p <= end; p += kRefineStep) {
            const bool better = correlationAt(p, newLag) > correlationAt(p, oldLag);
            if (better) {
                if (runLength == 0) runStart = p;
                if (++runLength == 3) {
                    found = runStart;
                    break;
                }
            } else {
                runLength = 0;
            }
        }
        if (found) {
            result = *found;
        } else {
            result = end > start ? (start + end) / 2 : (s + t) / 2;
        }
    }
    return std::max<std::int64_t>(0, result - 62);
}

}  // namespace

std::vector<float> hopEnvelope(std::span<const float> samples, std::int32_t hop) {
    std::vector<float> envelope;
    if (hop <= 0 || samples.size() < static_cast<std::size_t>(hop)) return envelope;
    const std::size_t count = samples.size() / static_cast<std::size_t>(hop);
    envelope.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float* x = samples.data() + i * static_cast<std::size_t>(hop);
        float sum = 0.0f;
        for (std::int32_t j = 0; j < hop; ++j) sum += x[j] * x[j];
        envelope[i] = std::sqrt(sum / static_cast<float>(hop));
    }
    return envelope;
}

std::optional<LagEstimate> bestEnvelopeLag(std::span<const float> mic, std::span<const float> ref, std::int64_t window,
                                           std::int64_t end, std::int32_t minLag, std::int32_t maxLag,
                                           std::vector<float>& scratch) {
    if (window <= 0 || end < window || end > static_cast<std::int64_t>(mic.size()) || maxLag < minLag) {
        return std::nullopt;
    }
    scratch.resize(static_cast<std::size_t>(window));
    const float* m = mic.data() + (end - window);
    float mean = 0.0f;
    for (std::int64_t i = 0; i < window; ++i) mean += m[i];
    mean /= static_cast<float>(window);
    float energy = 0.0f;
    for (std::int64_t i = 0; i < window; ++i) {
        scratch[static_cast<std::size_t>(i)] = m[i] - mean;
        energy += scratch[static_cast<std::size_t>(i)] * scratch[static_cast<std::size_t>(i)];
    }
    if (energy <= 1e-12f) return std::nullopt;
    std::optional<LagEstimate> best;
    const float* x = scratch.data();
    for (std::int64_t lag = minLag; lag <= maxLag; ++lag) {
        const std::int64_t from = end - window - lag;
        if (from < 0 || from + window > static_cast<std::int64_t>(ref.size())) continue;
        const float* y = ref.data() + from;
        float sy = 0.0f, syy = 0.0f, sxy = 0.0f;
        for (std::int64_t i = 0; i < window; ++i) {
            sy += y[i];
            syy += y[i] * y[i];
            sxy += x[i] * y[i];
        }
        const float variance = syy - sy * sy / static_cast<float>(window);
        if (variance <= 1e-12f) continue;
        const float corr = sxy / std::sqrt(variance * energy);
        if (!best ? corr > -1.0f : corr > best->corr) best = LagEstimate{static_cast<std::int32_t>(lag), corr};
    }
    return best;
}

std::vector<Splice> detectSplices(std::span<const float> mic, std::span<const float> ref, std::int32_t hop,
                                  const RefRealignConfig& cfg) {
    std::vector<Splice> splices;
    const auto envM = hopEnvelope(mic, hop);
    const auto envR = hopEnvelope(ref, hop);
    const auto n = static_cast<std::int64_t>(std::min(envM.size(), envR.size()));
    const std::int64_t g = std::max<std::int64_t>(0, -static_cast<std::int64_t>(cfg.searchMinHops));
    const std::int64_t span = static_cast<std::int64_t>(cfg.windowHops) + cfg.searchMaxHops + g;
    if (cfg.evalStrideHops < 1 || !(span + cfg.evalStrideHops < n)) return splices;

    std::vector<Estimate> estimates;
    std::vector<float> scratch;
    for (std::int64_t e = static_cast<std::int64_t>(cfg.windowHops) + cfg.searchMaxHops; e + g <= n;
         e += cfg.evalStrideHops) {
        if (static_cast<std::int64_t>(envM.size()) < e ||
            static_cast<std::int64_t>(envR.size()) < e - static_cast<std::int64_t>(cfg.searchMinHops)) {
            continue;
        }
        const auto found =
            bestEnvelopeLag(envM, envR, cfg.windowHops, e, cfg.searchMinHops, cfg.searchMaxHops, scratch);
        if (found && found->corr >= cfg.corrFloor) estimates.push_back({e, found->lag});
    }

    // The anchor: the median of the first run of agreeing estimates.
    const auto seeds = static_cast<std::size_t>(std::max(cfg.anchorSeedCount, 1));
    std::size_t first = 0;
    float anchor = 0.0f;
    bool anchored = false;
    for (std::size_t j = 0; j + seeds <= estimates.size(); ++j) {
        std::vector<std::int32_t> lags;
        for (std::size_t i = j; i < j + seeds; ++i) lags.push_back(estimates[i].lag);
        std::sort(lags.begin(), lags.end());
        if (lags.back() - lags.front() <= 2 * cfg.agreeToleranceHops) {
            anchor = static_cast<float>(lags[lags.size() / 2]);
            first = j + seeds;
            anchored = true;
            break;
        }
    }
    if (!anchored) return splices;

    std::int64_t bracketStart = estimates[first - 1].end;
    std::int64_t held = 0;
    for (std::size_t k = first; k < estimates.size();) {
        const auto rounded = static_cast<std::int32_t>(std::lround(anchor));
        const std::int32_t jump = estimates[k].lag - rounded;
        if (std::abs(jump) < cfg.jumpThresholdHops) {
            anchor += (static_cast<float>(estimates[k].lag) - anchor) * 0.1f;
            bracketStart = estimates[k].end;
            ++k;
            continue;
        }
        const bool confirmed = k + 1 < estimates.size() &&
                               std::abs(estimates[k + 1].lag - estimates[k].lag) <= cfg.agreeToleranceHops &&
                               estimates[k + 1].end - estimates[k].end <=
                                   static_cast<std::int64_t>(cfg.pendingMaxEvalAge) * cfg.evalStrideHops;
        if (!confirmed) {
            ++k;
            continue;
        }
        const std::int64_t delta = static_cast<std::int64_t>(jump) * hop;
        if (delta > 0 && held + delta > cfg.maxHoldSamples) break;
        const std::int64_t position =
            refineSplicePosition(envM, envR, std::max<std::int64_t>(0, bracketStart - cfg.windowHops),
                                 std::min(n - g, estimates[k].end), rounded, estimates[k].lag);
        splices.push_back(Splice{position * hop, delta});
        held = std::max<std::int64_t>(0, held + delta);
        bracketStart = estimates[k + 1].end;
        anchor = static_cast<float>(estimates[k].lag);
        k += 2;
    }
    return splices;
}

std::vector<float> correctedRef(std::span<const float> ref, const std::vector<Splice>& splices) {
    if (splices.empty()) return {ref.begin(), ref.end()};
    const auto length = static_cast<std::int64_t>(ref.size());
    std::int64_t added = 0;
    for (const auto& s : splices) added += std::max<std::int64_t>(0, s.deltaSamples);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(length + added));
    auto sorted = splices;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Splice& a, const Splice& b) { return a.atSample < b.atSample; });
    std::int64_t cursor = 0;
    for (const auto& s : sorted) {
        const std::int64_t end = std::min(std::max(cursor, s.atSample), length);
        out.insert(out.end(), ref.begin() + cursor, ref.begin() + end);
        if (s.deltaSamples > 0) {
            out.insert(out.end(), static_cast<std::size_t>(s.deltaSamples), 0.0f);
            cursor = end;
        } else {
            cursor = std::min(end - s.deltaSamples, length);
        }
    }
    out.insert(out.end(), ref.begin() + cursor, ref.end());
    return out;
}

}  // namespace quillmere::RefSpliceScan
