#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere {

// Where the next primary window of a streaming worker starts: a stride near the nominal one whose
// boundary lies where voice activity hears the least speech (the longest valley of low speech
// probability, quietest frame inside it) or, without a valley, on the quietest frame. The stride
// stays on the frame grid, keeps a minimum overlap with the window just decoded and moves at most
// `searchSamples` from the nominal stride. Pure; no state.
struct PrimaryWindowAligner {
    PrimaryWindowAligner() = delete;

    // A run of consecutive candidates whose speech probability lies below the threshold.
    struct Valley {
        std::int64_t startIndex = 0;
        std::int64_t endIndex = 0;  // inclusive
        float minProb = 0;
        float avgProb = 0;
        bool operator==(const Valley&) const = default;
    };

    // `buffer` is any indexable collection of samples with a `size()`: the window just decoded,
    // from its first sample. `vadProbabilities` holds one probability per `vadChunkSamples` of the
    // stream, chunk 0 at stream sample 0; `baseSampleOffset` is the stream position of the buffer's
    // first sample.
    template <class Samples>
    static std::int64_t alignedStride(const Samples& buffer, std::int64_t nominal, std::int64_t searchSamples,
                                      std::int64_t minOverlapSamples, std::int64_t frameSamples,
                                      const std::vector<float>* vadProbabilities, std::int64_t vadChunkSamples,
                                      std::int64_t baseSampleOffset, float vadValleyThreshold);

    // The valleys of candidate probabilities under `threshold` (a probability that is not a number
    // ends a run), in order.
    static std::vector<Valley> valleys(const std::vector<float>& probabilities, float threshold);
    // The longest valley, then the lowest mean, then the earliest.
    static std::optional<Valley> bestValley(const std::vector<Valley>& valleys);
    // The threshold of one call: raised to min(lowest + 0.08, 0.40) when the lowest candidate
    // probability lies above it and below 0.35.
    static float adaptedThreshold(float threshold, const std::vector<float>& probabilities);
};

template <class Samples>
std::int64_t PrimaryWindowAligner::alignedStride(const Samples& buffer, std::int64_t nominal,
                                                 std::int64_t searchSamples, std::int64_t minOverlapSamples,
                                                 std::int64_t frameSamples, const std::vector<float>* vadProbabilities,
                                                 std::int64_t vadChunkSamples, std::int64_t baseSampleOffset,
                                                 float vadValleyThreshold) {
    const auto count = static_cast<std::int64_t>(buffer.size());
    if (nominal < 1 || searchSamples < 1 || frameSamples < 1 || count <= frameSamples) return nominal;
    const std::int64_t lo = std::max(frameSamples, nominal - searchSamples) / frameSamples * frameSamples;
    const std::int64_t hi = std::min(nominal + searchSamples, count - std::max(minOverlapSamples, frameSamples)) /
                            frameSamples * frameSamples;
    if (lo >= hi) return nominal;

    std::vector<std::int64_t> strides;
    std::vector<double> energies;
    for (std::int64_t v = lo; v <= hi; v += frameSamples) {
        double sum = 0;
        for (std::int64_t i = v; i < v + frameSamples; ++i) sum += std::fabs(static_cast<double>(buffer[i]));
        strides.push_back(v);
        energies.push_back(sum / static_cast<double>(frameSamples));
    }
    auto quietest = [&](std::size_t from, std::size_t to) {  // inclusive; the earliest on ties
        std::size_t best = from;
        for (std::size_t i = from + 1; i <= to; ++i) {
            if (energies[i] < energies[best]) best = i;
        }
        return strides[best];
    };

    if (vadProbabilities && !vadProbabilities->empty() && vadChunkSamples > 0) {
        const auto chunks = static_cast<std::int64_t>(vadProbabilities->size());
        std::vector<float> probabilities;
        probabilities.reserve(strides.size());
        for (const std::int64_t v : strides) {
            const std::int64_t k = (baseSampleOffset + v) / vadChunkSamples;
            probabilities.push_back(k >= 0 && k < chunks ? (*vadProbabilities)[static_cast<std::size_t>(k)] : 1.0F);
        }
        const float threshold = adaptedThreshold(vadValleyThreshold, probabilities);
        if (auto best = bestValley(valleys(probabilities, threshold))) {
            return quietest(static_cast<std::size_t>(best->startIndex), static_cast<std::size_t>(best->endIndex));
        }
    }
    return quietest(0, strides.size() - 1);
}

}  // namespace quillmere
