#pragma once

#include "Audio/LocalVQE/GraphModel.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmere::localvqe {

struct DafScratch;

// The adaptive-filter front-end: a partitioned-block frequency-domain echo canceller of 16384
// taps (128 partitions of 128 samples) that runs ahead of the network, or alone for a
// front-end-only model. The reference is first delayed by a bulk delay found with GCC-PHAT;
// the filter adapts with a Kalman-style gain per partition and bin, scaled by three small
// recurrent networks (weights "daf.*").
//
// One front-end belongs to one context and is used by one thread at a time; the temporaries of
// a call live in storage private to the calling thread.
struct DafFrontend {
    static constexpr int kBlock = 128;
    static constexpr int kFft = 256;
    static constexpr int kBins = 129;
    static constexpr int kPartitions = 128;
    static constexpr int kTable = kPartitions * kBins;
    static constexpr float kInitialVariance = 1000.0f;

    static constexpr int kHistory = 16384;               // delay search span, samples
    static constexpr int kGccFft = 32768;                // zero-padded transform of the search
    static constexpr int kGccBins = kGccFft / 2 + 1;     // 16385
    static constexpr int kRing = kHistory + kBlock;      // 16512
    static constexpr std::int64_t kFirstUpdate = 16256;  // samples before the first delay update
    static constexpr std::int64_t kUpdateEvery = 8000;
    static constexpr std::int64_t kLockAfter = 56000;

    bool active = false;
    bool gccEnabled = false;

    // The 22 weight vectors of the step-size networks, in file order.
    struct Weights {
        std::vector<float> globNormWeight, globNormBias, globWih, globWhh, globBih, globBhh;
        std::vector<float> binsNormWeight, binsNormBias, binsWih, binsWhh, binsBih, binsBhh;
        std::vector<float> partNormWeight, partNormBias, partWih, partWhh, partBih, partBhh;
        std::vector<float> headWeight, headBias, partHeadWeight, partHeadBias;
    } weights;

    // The recurrent networks' input-side and hidden-side weights, transposed once at load
    // ([inputs][3 x hidden]) so a step's product runs over each row's outputs side by side
    // without packing anything.
    struct StepProducts {
        std::vector<float> globInput, globHidden, binsInput, binsHidden, partInput, partHidden;
    } products;

    // Filter state (partition-major tables: partition p, bin k at p * 129 + k; partition 0 the newest).
    std::vector<float> filtRe, filtIm;
    std::vector<float> xhistRe, xhistIm;  // a ring of reference spectra: logical partition p at (xhistHead + p) % 128
    int xhistHead = 0;
    std::vector<float> kalP;
    std::vector<float> prevRefBlock;
    std::int32_t constraintPart = 0;
    std::vector<float> hGlob, hBins, hPart;

    // Delay estimation.
    std::vector<float> gccAcc;  // the sums over bins 0 ... 16384: 16385 real parts, then 16385 imaginary parts
    std::vector<float> micHist, refHist;  // rings of the last 16384 samples; the oldest at histPos
    int histPos = 0;
    std::int64_t samplesSeen = 0;
    float refPeakRms = 1e-12f;
    float gccPsr = 0.0f;
    std::int32_t refDelay = 0;
    bool delayLocked = false;
    std::vector<float> refRing;
    std::int64_t refRingPos = 0;

    // Loads the "daf.*" weights; false (and inactive) when the model has no front-end or a
    // weight is missing (each missing one logged).
    bool init(const GraphModel& model);
    // Every adaptive field back to its start value; weights, `active` and `gccEnabled` stay.
    void reset();
    // n samples (a positive multiple of 128) of microphone and reference; writes the cleaned
    // microphone to `out` and, when given, the removed echo to `echo`. n <= 0 does nothing.
    void process(const float* mic, const float* ref, std::int64_t n, float* out, float* echo);
    // Whole-input pre-pass: picks the delay from the whole buffer and locks it when confident.
    void primeDelay(const float* mic, const float* ref, std::int64_t n);
    // One delay update from the last 16384 samples.
    void gccUpdate();

    // The logical partition p's row of the reference-spectrum ring.
    int xhistRow(int p) const { return ((xhistHead + p) % kPartitions) * kBins; }

    // The per-bin and per-partition factors of a block's gains (scratch.fBin, scratch.fPart)
    // from the block's spectra in the scratch; advances the networks' hidden states.
    void stepFactors(DafScratch& scratch);

private:
    void prepareProducts();
    void intake(const float* mic, const float* ref);
    void alignedBlock(std::int64_t seenBefore, float* aligned);
};

// Copies the named tensor into `values`; false (logged) when the model has no such tensor.
bool fetchw(const GraphModel& model, const std::string& name, std::vector<float>& values);

// Real transforms of n points (a power of two): rfft gives n/2 + 1 bins, unscaled, as separate
// real and imaginary parts; irfft takes them back scaled by 1/n (the imaginary parts of the
// first and last bin do not enter the real output).
void rfft(const float* x, int n, float* re, float* im);
void irfft(const float* re, const float* im, int n, float* x);

}  // namespace quillmere::localvqe
