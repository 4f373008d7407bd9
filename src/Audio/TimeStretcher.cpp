#include "Audio/TimeStretcher.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace quillmere {

namespace {

constexpr int kCompare = TimeStretcher::synthesisHop;  // samples compared when a frame is placed
constexpr int kLanes = 16;                             // independent sums the compiler keeps in vector registers

// A periodic Hann window in single precision: two of them 512 samples apart add up to one.
const std::array<float, TimeStretcher::frameLength>& hann() {
    static const auto window = [] {
        std::array<float, TimeStretcher::frameLength> w{};
        const float twoPi = 2.0F * std::numbers::pi_v<float>;
        for (int n = 0; n < TimeStretcher::frameLength; ++n)
            w[static_cast<std::size_t>(n)] =
                0.5F * (1.0F - std::cos(twoPi * static_cast<float>(n) / TimeStretcher::frameLength));
        return w;
    }();
    return window;
}

float dot(const float* a, const float* b) {
    std::array<float, kLanes> lanes{};
    for (int i = 0; i < kCompare; i += kLanes)
        for (int k = 0; k < kLanes; ++k) lanes[static_cast<std::size_t>(k)] += a[i + k] * b[i + k];
    float sum = 0;
    for (float v : lanes) sum += v;
    return sum;
}

float sumOfSquares(const float* a) { return dot(a, a); }

// Where frame `i` starts in the input, given where the previous frame started.
std::int64_t framePosition(const float* input, std::int64_t i, std::int64_t previous, std::int64_t hop,
                           std::int64_t maxPos) {
    const std::int64_t nominal = i * hop;
    const std::int64_t lo = std::clamp<std::int64_t>(nominal - TimeStretcher::searchRadius, 0, maxPos);
    const std::int64_t hi = std::min<std::int64_t>(nominal + TimeStretcher::searchRadius, maxPos);
    if (hi <= lo) return lo;
    const float* reference = input + std::min<std::int64_t>(previous + TimeStretcher::synthesisHop, maxPos);
    if (sumOfSquares(reference) <= 0) return std::min(nominal, maxPos);
    std::int64_t position = lo;
    float best = std::numeric_limits<float>::lowest();
    for (std::int64_t j = lo; j <= hi; ++j) {
        const float e = sumOfSquares(input + j);
        if (e > 0) {
            const float score = dot(input + j, reference) / std::sqrt(e);
            if (score > best) {
                best = score;
                position = j;
            }
        } else if (best < 0) {
            best = 0;
            position = j;
        }
    }
    return position;
}

}  // namespace

std::optional<TimeStretcher::Output> TimeStretcher::stretch(std::span<const float> input, double tempo) {
    if (!std::isfinite(tempo) || tempo <= 0 || tempo >= 1) return std::nullopt;
    const auto hop = static_cast<std::int64_t>(std::round(tempo * synthesisHop));
    if (hop < 1 || hop >= synthesisHop) return std::nullopt;
    if (input.size() < static_cast<std::size_t>(minimumInput)) return std::nullopt;

    const auto& window = hann();
    const std::int64_t maxPos = static_cast<std::int64_t>(input.size()) - frameLength;
    const std::int64_t steps = maxPos / hop;
    Output out;
    out.samples.assign(static_cast<std::size_t>(steps * synthesisHop + frameLength), 0.0F);
    out.effectiveTempo = static_cast<double>(hop) / synthesisHop;

    std::int64_t position = 0;
    for (std::int64_t i = 0; i <= steps; ++i) {
        if (i > 0) position = framePosition(input.data(), i, position, hop, maxPos);
        const float* from = input.data() + position;
        float* to = out.samples.data() + i * synthesisHop;
        for (int n = 0; n < frameLength; ++n) to[n] += from[n] * window[static_cast<std::size_t>(n)];
    }
    return out;
}

}  // namespace quillmere
