#include "Sonwright/ASR/ChunkProcessor.hpp"

#include "Sonwright/ASR/ASRConstants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonwright {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t windowSamples = ASRConstants::maxModelSamples;
constexpr std::int64_t melHopReserve = ASRConstants::melHopSize;
// A new chunk start lies at least this far before the previous chunk's end (6 frames).
constexpr std::int64_t seamGuardSamples = 7680;
constexpr float noEnergy = std::numeric_limits<float>::max();

float median(std::vector<float> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                               double overlapSeconds, std::int64_t melContextSamples,
                               std::int64_t noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)), totalSamples_(totalSamples), logger_("ChunkProcessor"),
      overlapSeconds_(overlapSeconds), melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

std::vector<float> ChunkProcessor::read(std::int64_t offset, std::int64_t count) const {
    const std::int64_t start = std::clamp<std::int64_t>(offset, 0, totalSamples_);
    const std::int64_t length = std::clamp<std::int64_t>(count, 0, totalSamples_ - start);
    std::vector<float> buffer(static_cast<std::size_t>(length), 0.0f);
    if (length > 0) sampleSource_->copySamples(buffer.data(), start, length);
    return buffer;
}

float ChunkProcessor::meanSquare(std::int64_t start, std::int64_t end) const {
    const std::int64_t from = std::clamp<std::int64_t>(start, 0, totalSamples_);
    const std::int64_t to = std::clamp<std::int64_t>(end, 0, totalSamples_);
    if (to <= from) return 0;
    const auto samples = read(from, to - from);
    float sum = 0;
    for (float s : samples) sum += s * s;
    return sum / static_cast<float>(samples.size());
}

ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
    const std::int64_t mel = melChunkContext ? melContextSamples_ : 0;
    ChunkLayout layout;
    layout.chunkSamples = std::max(windowSamples - mel - melHopReserve, frameSamples) / frameSamples * frameSamples;
    layout.warmupPrefixSamples =
        !melChunkContext && modelVersion == AsrModelVersion::v3 ? noMelWarmupPrefixFrames_ * frameSamples : 0;
    layout.strideSamples = strideSamples(layout.chunkSamples);
    layout.melContextSamples = mel;
    return layout;
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
    const auto wanted = static_cast<std::int64_t>(overlapSeconds_ * static_cast<double>(ASRConstants::sampleRate));
    const std::int64_t overlap = std::min(chunkSamples / 2, wanted) / frameSamples * frameSamples;
    std::int64_t stride = chunkSamples - overlap;
    if (stride <= frameSamples) stride = frameSamples;
    return stride / frameSamples * frameSamples;
}

std::vector<ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t stride) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    if (stride < 1) return plan;  // a stride that cannot advance plans the one chunk at 0
    for (std::int64_t start = stride; start < totalSamples_; start += stride) plan.push_back({start, false});
    return plan;
}

std::vector<ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(std::int64_t chunkSamples,
                                                                          std::int64_t stride,
                                                                          bool canUseWarmupPrefix) const {
    const std::int64_t n = totalSamples_;
    std::vector<ChunkStartDecision> plan{{0, false}};
    if (n <= stride || stride < 1) return plan;
    const std::int64_t lastFrame = (n - 1) / frameSamples;
    std::int64_t prev = 0;

    for (std::int64_t boundary = stride; boundary < n; boundary += stride) {
        const std::int64_t f = boundary / frameSamples;
        const std::int64_t latest = prev + chunkSamples - seamGuardSamples;
        const std::int64_t earliest = prev + frameSamples;
        const std::int64_t fallback = std::min(latest, std::max(earliest, f * frameSamples));

        // The quietest frame boundary in the frames around the grid point.
        auto search = [&](std::int64_t radius, std::int64_t& bestPosition, float& bestEnergy) {
            std::vector<float> energies;
            bestPosition = fallback;
            bestEnergy = noEnergy;
            for (std::int64_t g = std::max<std::int64_t>(1, f - radius); g <= std::min(f + radius, lastFrame); ++g) {
                const std::int64_t p = g * frameSamples;
                if (p <= prev || p > latest) continue;
                const float energy =
                    meanSquare(std::max<std::int64_t>(p - frameSamples, 0), std::min(p + frameSamples, n));
                energies.push_back(energy);
                if (energy < bestEnergy) {
                    bestEnergy = energy;
                    bestPosition = p;
                }
            }
            return energies;
        };

        std::int64_t start = fallback;
        bool useWarmup = false;
        std::int64_t bestPosition = 0;
        float bestEnergy = noEnergy;
        auto energies = search(50, bestPosition, bestEnergy);
        bool accepted = false;
        float wideMedian = 0;
        if (!energies.empty()) {
            wideMedian = median(energies);
            accepted = (wideMedian > 0 && bestEnergy <= 0.05f * wideMedian) || (wideMedian <= 0 && bestEnergy <= 0);
        }
        if (accepted) {
            start = bestPosition;
            useWarmup = canUseWarmupPrefix && shouldUseWarmupPrefix(start);
            const std::int64_t chunkEndGuard = start + chunkSamples - seamGuardSamples;
            if (wideMedian > 0 && useWarmup && start < fallback && chunkEndGuard < n) {
                // Speech at both the grid point and the chunk's far end: a warm-up would not
                // help, so the plain grid point serves better.
                const float atFallback = boundaryEnergyScore(fallback, frameSamples);
                const float atEnd = boundaryEnergyScore(chunkEndGuard, frameSamples);
                if (atFallback > 0.8f * wideMedian && atEnd > 0.8f * wideMedian) {
                    start = fallback;
                    useWarmup = false;
                }
            }
        } else {
            energies = search(6, bestPosition, bestEnergy);
            if (!energies.empty()) {
                const float m = median(energies);
                const bool quiet = (m > 0 && bestEnergy <= 0.35f * m) || (m <= 0 && bestEnergy <= 0);
                start = quiet ? bestPosition : fallback;
            }
            useWarmup = false;
        }
        if (start <= prev) start = std::min(prev + stride, n);
        plan.push_back({start, useWarmup});
        prev = start;
    }
    return plan;
}

bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t position) const {
    constexpr std::int64_t block = 320;
    for (std::int64_t k = 0; k < 10; ++k) {
        const std::int64_t begin = position + k * block;
        if (begin >= totalSamples_) return true;
        const float rms = std::sqrt(meanSquare(begin, std::min(begin + block, totalSamples_)));
        if (rms >= 0.003f || std::isnan(rms)) return true;
    }
    return false;
}

float ChunkProcessor::boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const {
    return meanSquare(std::max<std::int64_t>(centeredAt - halfWindowSamples, 0),
                      std::min(centeredAt + halfWindowSamples, totalSamples_));
}

std::int64_t ChunkProcessor::speechEndSamples() const {
    const std::int64_t n = totalSamples_;
    if (n < 1) return n;
    std::int64_t end = n;
    while (true) {
        if (std::sqrt(meanSquare(std::max<std::int64_t>(end - frameSamples, 0), end)) >= 0.0005f) return end;
        if (end <= frameSamples) return n;
        end = std::max<std::int64_t>(end - frameSamples, 0);
    }
}

}  // namespace sonwright
