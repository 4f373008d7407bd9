#pragma once

#include "Platform/ModelRuntime/Kernels.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {

// Natural-log mel filterbank energies of mono audio on the CPU, for every model of the engine
// that takes mel features. Each user builds one instance with its own parameters and keeps it.
// compute() is the slow reference path; the flat paths are the streaming hot path: they reuse
// the instance's scratch buffers and allocate only the padded signal and the result.
//
// Not safe for concurrent use: the flat paths write the instance's scratch. The const building
// blocks at the end take their scratch from the caller, so a model program that shares one
// instance between threads computes the same arithmetic.
class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct Spectrogram {
        // One batch element of nMels rows of per-frame values.
        std::vector<std::vector<std::vector<float>>> mel;
        std::int64_t melLength = 0;
    };
    struct FlatSpectrogram {
        std::vector<float> mel;
        std::int64_t melLength = 0;  // frames computed
        std::int64_t numFrames = 0;  // frames rounded up to padTo: the row length (or row count)
    };

    // Preconditions: hopLength > 0, nFFT >= winLength > 0, nMels > 0 (std::invalid_argument
    // otherwise).
    explicit AudioMelSpectrogram(std::int64_t sampleRate = 16000, std::int64_t nMels = 128, std::int64_t nFFT = 512,
                                 std::int64_t hopLength = 160, std::int64_t winLength = 400, float preemph = 0.97f,
                                 std::int64_t padTo = 1, float logFloor = 0x1p-24f,
                                 LogFloorMode logFloorMode = LogFloorMode::additive, bool windowPeriodic = false);
    // The same with a window and a band-major filterbank given rather than built, for a model
    // that carries its own (winLength and nMels x (nFFT/2+1) values).
    AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT, std::int64_t hopLength,
                        std::int64_t winLength, float preemph, std::int64_t padTo, float logFloor,
                        LogFloorMode logFloorMode, std::vector<float> window, std::vector<float> filterbankFlat);

    std::int64_t sampleRate() const noexcept { return sampleRate_; }
    std::int64_t nFFT() const noexcept { return nFFT_; }
    std::int64_t nMels() const noexcept { return nMels_; }
    std::int64_t hopLength() const noexcept { return hopLength_; }
    std::int64_t winLength() const noexcept { return winLength_; }
    std::int64_t padTo() const noexcept { return padTo_; }
    float preemph() const noexcept { return preemph_; }
    float logFloor() const noexcept { return logFloor_; }
    LogFloorMode logFloorMode() const noexcept { return logFloorMode_; }
    std::int64_t binCount() const noexcept { return nFFT_ / 2 + 1; }

    const std::vector<std::vector<float>>& getFilterbank() const noexcept { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const noexcept { return hannWindow_; }
    const std::vector<float>& filterbankFlat() const noexcept { return melFilterbankFlat_; }

    Spectrogram compute(std::span<const float> audio);
    FlatSpectrogram computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
    FlatSpectrogram computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                          std::optional<std::int64_t> expectedFrameCount);
    FlatSpectrogram computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f) {
        return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
    }

    // w[n] = 0.5 (1 - cos(2 pi n / D)), D = length (periodic) or length - 1 (symmetric); a
    // symmetric window of length 1 is [1].
    static std::vector<float> createHannWindow(std::int64_t length, bool periodic);
    // Slaney mel scale with Slaney area normalisation, nMels rows of nFFT/2+1 weights.
    static std::vector<std::vector<float>> createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                               std::int64_t sampleRate, float fMin, float fMax);

    // ---- building blocks shared with the models' front end (const, caller's scratch)

    // Where the window sits inside the DFT buffer of the centred paths.
    std::int64_t windowOffset() const noexcept { return (nFFT_ - winLength_) / 2; }
    // Writes `padding` zeros, the pre-emphasised audio (y[0] = x[0] - preemph * lastAudioSample,
    // y[n] = x[n] - preemph * x[n-1]; a plain copy when preemph is 0), then `padding` zeros:
    // audio.size() + 2 * padding values.
    void fillPadded(std::span<const float> audio, float lastAudioSample, std::int64_t padding, float* padded) const;
    // Power spectrum of the frame whose DFT buffer starts at padded[start]: up to winLength
    // samples from padded[start + windowOffset()] on, times the window, placed at windowOffset()
    // in a zeroed buffer. `frame` holds nFFT + 2 floats of scratch; `power` receives binCount()
    // values. Samples at or past paddedLength count as absent.
    void framePower(const float* padded, std::int64_t paddedLength, std::int64_t start, float* frame,
                    float* power) const;
    // The floored natural log of one mel energy.
    float logEnergy(float energy) const noexcept;

private:
    void checkParameters() const;
    void buildScratch();
    // Power spectrum of a buffer already filled with windowed samples (nFFT + 2 floats, in place).
    void powerOfFrame(float* frame, float* power) const;
    void melOfPower(const float* power, float* energies) const;

    std::int64_t sampleRate_, nFFT_, hopLength_, winLength_;
    float fMin_ = 0.0f, fMax_;
    float preemph_, logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0.0f;
    std::int64_t nMels_, padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // Absent when no DFT of length nFFT exists here (lengths that are not a power of two):
    // every power spectrum is then zero, so the features sit at the log floor.
    std::optional<quillmere::runtime::kernels::RealFft> fftSetup_;
    std::vector<float> frame_, powerSpec_, energies_;
};

}  // namespace sonwright
