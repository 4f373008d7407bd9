#include "Audio/LocalVQE/DafFrontend.hpp"

#include "Audio/LocalVQE/DafScratch.hpp"
#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace quillmere::localvqe {

namespace {

const runtime::kernels::RealFft& plan(int n) {
    static const runtime::kernels::RealFft small(DafFrontend::kFft);
    static const runtime::kernels::RealFft large(DafFrontend::kGccFft);
    if (n == DafFrontend::kFft) return small;
    if (n == DafFrontend::kGccFft) return large;
    thread_local std::map<int, std::unique_ptr<runtime::kernels::RealFft>> others;
    auto& entry = others[n];
    if (!entry) entry = std::make_unique<runtime::kernels::RealFft>(n);
    return *entry;
}

std::vector<float>& transformScratch(int n) {
    thread_local std::vector<float> bins;
    if (bins.size() < static_cast<std::size_t>(n + 2)) bins.resize(static_cast<std::size_t>(n + 2));
    return bins;
}

// The smoothing of the state variance: 0.999 squared and its complement, in single precision.
constexpr float kA2 = 0.999f * 0.999f;
constexpr float kOneMinusA2 = 1.0f - kA2;

// The per-bin sweeps of one partition, written so the compiler vectorises them.

// y += f x (complex, no conjugate).
QM_VECTOR_CLONES void accumulateProduct(const float* __restrict fr, const float* __restrict fi,
                                        const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                                        float* __restrict yi, int n) {
    for (int k = 0; k < n; ++k) {
        yr[k] += fr[k] * xr[k] - fi[k] * xi[k];
        yi[k] += fr[k] * xi[k] + fi[k] * xr[k];
    }
}

// power += |x|^2, variance sum += P.
QM_VECTOR_CLONES void accumulatePower(const float* __restrict xr, const float* __restrict xi,
                                      const float* __restrict kp, float* __restrict power, float* __restrict pbar,
                                      int n) {
    for (int k = 0; k < n; ++k) {
        power[k] += xr[k] * xr[k] + xi[k] * xi[k];
        pbar[k] += kp[k];
    }
}

// The Kalman-style gain of one partition per bin, and its new state variance.
QM_VECTOR_CLONES void gainRow(float* __restrict kp, const float* __restrict fr, const float* __restrict fi,
                              const float* __restrict errorPower, const float* __restrict power,
                              const float* __restrict fBin, float fPart, float* __restrict gain, int n) {
    for (int k = 0; k < n; ++k) {
        const float P = kp[k];
        float G = P / (errorPower[k] + 0.5f * P * power[k] + 1e-10f) * fBin[k] * fPart;
        const float sg = power[k] * G;
        G = sg > 2.0f ? G * 2.0f / sg : G;  // keeps S G at most 2
        const float next =
            kA2 * P * std::max(1.0f - 0.5f * power[k] * G, 0.0f) + kOneMinusA2 * (fr[k] * fr[k] + fi[k] * fi[k]);
        kp[k] = std::max(next, 1e-12f);
        gain[k] = G;
    }
}

// f += G e conj(x).
QM_VECTOR_CLONES void updateRow(float* __restrict fr, float* __restrict fi, const float* __restrict xr,
                                const float* __restrict xi, const float* __restrict er, const float* __restrict ei,
                                const float* __restrict gain, int n) {
    for (int k = 0; k < n; ++k) {
        fr[k] += gain[k] * (er[k] * xr[k] + ei[k] * xi[k]);
        fi[k] += gain[k] * (ei[k] * xr[k] - er[k] * xi[k]);
    }
}

}  // namespace

void rfft(const float* x, int n, float* re, float* im) {
    auto& bins = transformScratch(n);
    plan(n).forward(x, bins.data());
    for (int k = 0; k <= n / 2; ++k) {
        re[k] = bins[static_cast<std::size_t>(2 * k)];
        im[k] = bins[static_cast<std::size_t>(2 * k + 1)];
    }
}

void irfft(const float* re, const float* im, int n, float* x) {
    auto& bins = transformScratch(n);
    for (int k = 0; k <= n / 2; ++k) {
        bins[static_cast<std::size_t>(2 * k)] = re[k];
        bins[static_cast<std::size_t>(2 * k + 1)] = im[k];
    }
    // Only the real part of the inverse is kept, which the imaginary parts of these two bins
    // never reach.
    bins[1] = 0.0f;
    bins[static_cast<std::size_t>(n + 1)] = 0.0f;
    plan(n).inverse(bins.data(), x);
}

bool fetchw(const GraphModel& model, const std::string& name, std::vector<float>& values) {
    const auto* tensor = model.w(name);
    if (!tensor) {
        Log::audio().warning([&] { return "daf: missing tensor " + name; });
        return false;
    }
    values = tensor->toFloats();
    return true;
}

bool DafFrontend::init(const GraphModel& model) {
    active = false;
    if (!model.w("daf.glob.gru.weight_ih")) return false;
    auto& w = weights;
    const std::pair<const char*, std::vector<float>*> table[] = {
        {"daf.glob.norm.ln.weight", &w.globNormWeight},
        {"daf.glob.norm.ln.bias", &w.globNormBias},
        {"daf.glob.gru.weight_ih", &w.globWih},
        {"daf.glob.gru.weight_hh", &w.globWhh},
        {"daf.glob.gru.bias_ih", &w.globBih},
        {"daf.glob.gru.bias_hh", &w.globBhh},
        {"daf.bins.norm.ln.weight", &w.binsNormWeight},
        {"daf.bins.norm.ln.bias", &w.binsNormBias},
        {"daf.bins.gru.weight_ih", &w.binsWih},
        {"daf.bins.gru.weight_hh", &w.binsWhh},
        {"daf.bins.gru.bias_ih", &w.binsBih},
        {"daf.bins.gru.bias_hh", &w.binsBhh},
        {"daf.part.ln.weight", &w.partNormWeight},
        {"daf.part.ln.bias", &w.partNormBias},
        {"daf.part.gru.weight_ih", &w.partWih},
        {"daf.part.gru.weight_hh", &w.partWhh},
        {"daf.part.gru.bias_ih", &w.partBih},
        {"daf.part.gru.bias_hh", &w.partBhh},
        {"daf.head.weight", &w.headWeight},
        {"daf.head.bias", &w.headBias},
        {"daf.part.head.weight", &w.partHeadWeight},
        {"daf.part.head.bias", &w.partHeadBias},
    };
    // Sizes the networks index with; a file whose tensors hold other counts is refused rather
    // than read out of bounds.
    const std::size_t expected[] = {6,  6, 240, 192, 24,  24, 6,  6,  864, 768, 48,
                                    48, 2, 2,   240, 192, 24, 24, 16, 1,   8,   1};
    bool complete = true;
    for (const auto& [name, target] : table) {
        if (!fetchw(model, name, *target)) complete = false;
    }
    if (!complete) return false;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        if (table[i].second->size() != expected[i]) {
            Log::audio().warning([&] {
                return std::string("daf: tensor ") + table[i].first + " holds " +
                       std::to_string(table[i].second->size()) + " values, expected " + std::to_string(expected[i]);
            });
            return false;
        }
    }
    prepareProducts();
    reset();
    active = true;
    return true;
}

void DafFrontend::prepareProducts() {
    const auto transpose = [](const std::vector<float>& weight, std::size_t outputs) {
        const std::size_t inputs = weight.size() / outputs;
        std::vector<float> transposed(weight.size());
        for (std::size_t n = 0; n < outputs; ++n) {
            for (std::size_t k = 0; k < inputs; ++k) transposed[k * outputs + n] = weight[n * inputs + k];
        }
        return transposed;
    };
    const auto& w = weights;
    products.globInput = transpose(w.globWih, w.globBih.size());
    products.globHidden = transpose(w.globWhh, w.globBhh.size());
    products.binsInput = transpose(w.binsWih, w.binsBih.size());
    products.binsHidden = transpose(w.binsWhh, w.binsBhh.size());
    products.partInput = transpose(w.partWih, w.partBih.size());
    products.partHidden = transpose(w.partWhh, w.partBhh.size());
}

void DafFrontend::reset() {
    filtRe.assign(kTable, 0.0f);
    filtIm.assign(kTable, 0.0f);
    xhistRe.assign(kTable, 0.0f);
    xhistIm.assign(kTable, 0.0f);
    xhistHead = 0;
    kalP.assign(kTable, kInitialVariance);
    prevRefBlock.assign(kBlock, 0.0f);
    constraintPart = 0;
    hGlob.assign(8, 0.0f);
    hBins.assign(kBins * 16, 0.0f);
    hPart.assign(kPartitions * 8, 0.0f);
    gccAcc.assign(2 * kGccBins, 0.0f);
    micHist.assign(kHistory, 0.0f);
    refHist.assign(kHistory, 0.0f);
    histPos = 0;
    samplesSeen = 0;
    refPeakRms = 1e-12f;
    gccPsr = 0.0f;
    refDelay = 0;
    delayLocked = false;
    refRing.assign(kRing, 0.0f);
    refRingPos = 0;
}

void DafFrontend::process(const float* mic, const float* ref, std::int64_t n, float* out, float* echo) {
    if (n <= 0) return;
    DafScratch& s = DafScratch::forThisThread();
    for (std::int64_t start = 0; start + kBlock <= n; start += kBlock) {
        const float* micBlock = mic + start;
        float* outBlock = out + start;
        const std::int64_t seenBefore = samplesSeen;
        intake(micBlock, ref + start);
        alignedBlock(seenBefore, s.aligned);

        // Reference spectrum of [previous aligned block, this one], then the history moves one
        // partition older and it becomes partition 0.
        std::memcpy(s.time, prevRefBlock.data(), kBlock * sizeof(float));
        std::memcpy(s.time + kBlock, s.aligned, kBlock * sizeof(float));
        rfft(s.time, kFft, s.xRe, s.xIm);
        std::memcpy(prevRefBlock.data(), s.aligned, kBlock * sizeof(float));
        xhistHead = (xhistHead + kPartitions - 1) % kPartitions;
        std::memcpy(xhistRe.data() + xhistRow(0), s.xRe, kBins * sizeof(float));
        std::memcpy(xhistIm.data() + xhistRow(0), s.xIm, kBins * sizeof(float));

        // Echo estimate, and with it (one pass over the tables) the reference power and the mean
        // state variance over the partitions, both taken before this block's update.
        std::fill(s.yRe, s.yRe + kBins, 0.0f);
        std::fill(s.yIm, s.yIm + kBins, 0.0f);
        std::fill(s.power, s.power + kBins, 0.0f);
        std::fill(s.pbar, s.pbar + kBins, 0.0f);
        for (int p = 0; p < kPartitions; ++p) {
            const float* xr = xhistRe.data() + xhistRow(p);
            const float* xi = xhistIm.data() + xhistRow(p);
            accumulateProduct(filtRe.data() + p * kBins, filtIm.data() + p * kBins, xr, xi, s.yRe, s.yIm, kBins);
            accumulatePower(xr, xi, kalP.data() + p * kBins, s.power, s.pbar, kBins);
        }
        for (int k = 0; k < kBins; ++k) s.pbar[k] /= static_cast<float>(kPartitions);

        // The cleaned block.
        irfft(s.yRe, s.yIm, kFft, s.time);
        for (int i = 0; i < kBlock; ++i) outBlock[i] = micBlock[i] - s.time[kBlock + i];

        // Error and microphone spectra, each of [128 zeros, block].
        std::fill(s.time, s.time + kBlock, 0.0f);
        std::memcpy(s.time + kBlock, outBlock, kBlock * sizeof(float));
        rfft(s.time, kFft, s.eRe, s.eIm);
        std::memcpy(s.time + kBlock, micBlock, kBlock * sizeof(float));
        rfft(s.time, kFft, s.mRe, s.mIm);

        stepFactors(s);

        // Per partition: its gains and new variances (from the filter before this block's
        // update), the first filter update with this block's error, and that partition's share of
        // the echo estimate of the once-updated filter. Partitions do not depend on each other.
        for (int k = 0; k < kBins; ++k) s.errorPower[k] = (s.eRe[k] * s.eRe[k] + s.eIm[k] * s.eIm[k]) / 128.0f;
        std::fill(s.y2Re, s.y2Re + kBins, 0.0f);
        std::fill(s.y2Im, s.y2Im + kBins, 0.0f);
        for (int p = 0; p < kPartitions; ++p) {
            float* fr = filtRe.data() + p * kBins;
            float* fi = filtIm.data() + p * kBins;
            const float* xr = xhistRe.data() + xhistRow(p);
            const float* xi = xhistIm.data() + xhistRow(p);
            float* gain = s.gain + p * kBins;
            gainRow(kalP.data() + p * kBins, fr, fi, s.errorPower, s.power, s.fBin, s.fPart[p], gain, kBins);
            updateRow(fr, fi, xr, xi, s.eRe, s.eIm, gain, kBins);
            accumulateProduct(fr, fi, xr, xi, s.y2Re, s.y2Im, kBins);
        }
        // The second update, with the same gains and the error the once-updated filter leaves.
        irfft(s.y2Re, s.y2Im, kFft, s.time);
        for (int i = 0; i < kBlock; ++i) s.e2[i] = micBlock[i] - s.time[kBlock + i];
        std::fill(s.time, s.time + kBlock, 0.0f);
        std::memcpy(s.time + kBlock, s.e2, kBlock * sizeof(float));
        rfft(s.time, kFft, s.e2Re, s.e2Im);
        for (int p = 0; p < kPartitions; ++p) {
            updateRow(filtRe.data() + p * kBins, filtIm.data() + p * kBins, xhistRe.data() + xhistRow(p),
                      xhistIm.data() + xhistRow(p), s.e2Re, s.e2Im, s.gain + p * kBins, kBins);
        }

        // Time-domain constraint on one partition per block.
        float* fr = filtRe.data() + constraintPart * kBins;
        float* fi = filtIm.data() + constraintPart * kBins;
        irfft(fr, fi, kFft, s.time);
        std::fill(s.time + kBlock, s.time + kFft, 0.0f);
        rfft(s.time, kFft, fr, fi);
        constraintPart = (constraintPart + 1) % kPartitions;
    }
    if (echo) {
        for (std::int64_t i = 0; i < n; ++i) echo[i] = mic[i] - out[i];
    }
}

}  // namespace quillmere::localvqe
