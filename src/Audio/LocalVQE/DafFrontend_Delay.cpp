#include "Audio/LocalVQE/DafFrontend.hpp"
#include "Audio/LocalVQE/DafScratch.hpp"

#include <cmath>
#include <cstring>

namespace quillmere::localvqe {

namespace {

bool updateDue(std::int64_t seenBefore) {
    return seenBefore >= DafFrontend::kFirstUpdate &&
           (seenBefore - DafFrontend::kFirstUpdate) % DafFrontend::kUpdateEvery < DafFrontend::kBlock;
}

// The history ring in time order, oldest first.
void unroll(const std::vector<float>& ring, int oldest, float* out) {
    const auto n = static_cast<std::size_t>(DafFrontend::kHistory);
    const auto head = static_cast<std::size_t>(oldest);
    std::memcpy(out, ring.data() + head, (n - head) * sizeof(float));
    std::memcpy(out + (n - head), ring.data(), head * sizeof(float));
}

}  // namespace

void DafFrontend::intake(const float* mic, const float* ref) {
    std::memcpy(micHist.data() + histPos, mic, kBlock * sizeof(float));
    std::memcpy(refHist.data() + histPos, ref, kBlock * sizeof(float));
    histPos = (histPos + kBlock) % kHistory;
    std::memcpy(refRing.data() + refRingPos, ref, kBlock * sizeof(float));
    const std::int64_t seenBefore = samplesSeen;
    samplesSeen += kBlock;
    if (gccEnabled && updateDue(seenBefore)) gccUpdate();
}

void DafFrontend::alignedBlock(std::int64_t seenBefore, float* aligned) {
    for (int i = 0; i < kBlock; ++i) {
        if (seenBefore + i >= refDelay) {
            const std::int64_t at = ((refRingPos - refDelay + i) % kRing + kRing) % kRing;
            aligned[i] = refRing[static_cast<std::size_t>(at)];
        } else {
            aligned[i] = 0.0f;
        }
    }
    refRingPos = (refRingPos + kBlock) % kRing;
}

void DafFrontend::gccUpdate() {
    if (delayLocked) return;
    DafScratch& s = DafScratch::forThisThread();
    if (s.padded.empty()) {
        s.padded.assign(kGccFft, 0.0f);
        s.refSpectrum.assign(2 * kGccBins, 0.0f);
        s.micSpectrum.assign(2 * kGccBins, 0.0f);
        s.correlation.assign(kGccFft, 0.0f);
        s.micOrdered.assign(kHistory, 0.0f);
        s.refOrdered.assign(kHistory, 0.0f);
    }
    unroll(refHist, histPos, s.refOrdered.data());
    double energy = 0.0;
    for (const float v : s.refOrdered) energy += static_cast<double>(v) * v;
    const auto rms = static_cast<float>(std::sqrt(energy / kHistory));
    refPeakRms = std::max(refPeakRms, rms);

    // Only a reference within 26 dB of the loudest window seen adds to the correlation.
    if (rms > 0.05011873f * refPeakRms) {
        unroll(micHist, histPos, s.micOrdered.data());
        float* aRe = s.refSpectrum.data();
        float* aIm = aRe + kGccBins;
        float* bRe = s.micSpectrum.data();
        float* bIm = bRe + kGccBins;
        std::memcpy(s.padded.data(), s.refOrdered.data(), kHistory * sizeof(float));
        std::fill(s.padded.begin() + kHistory, s.padded.end(), 0.0f);
        rfft(s.padded.data(), kGccFft, aRe, aIm);
        std::memcpy(s.padded.data(), s.micOrdered.data(), kHistory * sizeof(float));
        rfft(s.padded.data(), kGccFft, bRe, bIm);
        float* accRe = gccAcc.data();
        float* accIm = accRe + kGccBins;
        for (int k = 0; k < kGccBins; ++k) {
            const float cr = bRe[k] * aRe[k] + bIm[k] * aIm[k];
            const float ci = bIm[k] * aRe[k] - bRe[k] * aIm[k];
            const float scale = std::sqrt(cr * cr + ci * ci) + 1e-9f;
            accRe[k] += cr / scale;
            accIm[k] += ci / scale;
        }
    }

    irfft(gccAcc.data(), gccAcc.data() + kGccBins, kGccFft, s.correlation.data());
    int lag = 0;
    float peak = s.correlation[0];
    double magnitude = 0.0;
    for (int l = 0; l < kHistory; ++l) {
        const float v = s.correlation[static_cast<std::size_t>(l)];
        if (v > peak) {
            peak = v;
            lag = l;
        }
        magnitude += std::fabs(v);
    }
    const auto average = static_cast<float>(magnitude / kHistory);
    gccPsr = peak / (average + 1e-12f);
    if (gccPsr > 8.0f) {
        refDelay = kBlock * (std::max(lag, kBlock) / kBlock) - kBlock;
        if (samplesSeen >= kLockAfter) delayLocked = true;
    } else {
        refDelay = 0;
    }
}

void DafFrontend::primeDelay(const float* mic, const float* ref, std::int64_t n) {
    reset();
    if (n < kBlock) {
        reset();
        return;
    }
    float best = 0.0f;
    std::int32_t bestDelay = 0;
    for (std::int64_t start = 0; start + kBlock <= n; start += kBlock) {
        std::memcpy(micHist.data() + histPos, mic + start, kBlock * sizeof(float));
        std::memcpy(refHist.data() + histPos, ref + start, kBlock * sizeof(float));
        histPos = (histPos + kBlock) % kHistory;
        const std::int64_t seenBefore = samplesSeen;
        samplesSeen += kBlock;
        if (!updateDue(seenBefore)) continue;
        gccUpdate();
        delayLocked = false;
        if (gccPsr > best) {
            best = gccPsr;
            bestDelay = refDelay;
        }
    }
    reset();
    if (best > 8.0f) {
        refDelay = bestDelay;
        delayLocked = true;
    }
}

}  // namespace quillmere::localvqe
