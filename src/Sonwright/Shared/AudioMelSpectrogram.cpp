#include "Sonwright/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sonwright {

namespace {

// The Slaney mel scale in single precision: linear below 1 kHz, logarithmic above. The
// constants are 200/3, ln(6.4)/27 and 1000/(200/3), each rounded to 32 bits.
constexpr float kLinearHzPerMel = 66.666664f;
constexpr float kLogStep = 0.068751775f;
constexpr float kBreakMel = 15.000001f;
constexpr float kTwoPi = 6.2831855f;

float hzToMel(float hz) { return hz < 1000.0f ? hz / kLinearHzPerMel : std::log(hz / 1000.0f) / kLogStep + kBreakMel; }

float melToHz(float mel) {
    return mel < kBreakMel ? kLinearHzPerMel * mel : 1000.0f * std::exp((mel - kBreakMel) * kLogStep);
}

std::int64_t roundUp(std::int64_t frames, std::int64_t multiple) { return ((frames - 1) / multiple + 1) * multiple; }

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT,
                                         std::int64_t hopLength, std::int64_t winLength, float preemph,
                                         std::int64_t padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate), nFFT_(nFFT), hopLength_(hopLength), winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f), preemph_(preemph), logFloor_(logFloor), logFloorMode_(logFloorMode),
      nMels_(nMels), padTo_(padTo > 1 ? padTo : 1), windowPeriodic_(windowPeriodic) {
    checkParameters();
    hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
    melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_ * binCount()));
    for (const auto& band : melFilterbank_)
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), band.begin(), band.end());
    buildScratch();
}

AudioMelSpectrogram::AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT,
                                         std::int64_t hopLength, std::int64_t winLength, float preemph,
                                         std::int64_t padTo, float logFloor, LogFloorMode logFloorMode,
                                         std::vector<float> window, std::vector<float> filterbankFlat)
    : sampleRate_(sampleRate), nFFT_(nFFT), hopLength_(hopLength), winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f), preemph_(preemph), logFloor_(logFloor), logFloorMode_(logFloorMode),
      nMels_(nMels), padTo_(padTo > 1 ? padTo : 1), windowPeriodic_(false), hannWindow_(std::move(window)),
      melFilterbankFlat_(std::move(filterbankFlat)) {
    checkParameters();
    if (static_cast<std::int64_t>(hannWindow_.size()) != winLength_ ||
        static_cast<std::int64_t>(melFilterbankFlat_.size()) != nMels_ * binCount()) {
        throw std::invalid_argument("Mel spectrogram window or filterbank does not match its sizes");
    }
    for (std::int64_t m = 0; m < nMels_; ++m) {
        const auto first = melFilterbankFlat_.begin() + m * binCount();
        melFilterbank_.emplace_back(first, first + binCount());
    }
    buildScratch();
}

void AudioMelSpectrogram::checkParameters() const {
    if (hopLength_ <= 0 || winLength_ <= 0 || nFFT_ < winLength_ || nMels_ <= 0) {
        throw std::invalid_argument("Invalid mel spectrogram parameters: hop " + std::to_string(hopLength_) +
                                    ", window " + std::to_string(winLength_) + ", FFT " + std::to_string(nFFT_) +
                                    ", mels " + std::to_string(nMels_));
    }
}

void AudioMelSpectrogram::buildScratch() {
    if (nFFT_ >= 2 && (nFFT_ & (nFFT_ - 1)) == 0) fftSetup_.emplace(nFFT_);
    frame_.assign(static_cast<std::size_t>(nFFT_ + 2), 0.0f);
    powerSpec_.assign(static_cast<std::size_t>(binCount()), 0.0f);
    energies_.assign(static_cast<std::size_t>(nMels_), 0.0f);
}

std::vector<float> AudioMelSpectrogram::createHannWindow(std::int64_t length, bool periodic) {
    std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    const std::int64_t divisor = periodic ? length : length - 1;
    if (divisor <= 0) {
        // A symmetric window of one sample has no span to taper over: it passes the sample.
        std::fill(window.begin(), window.end(), 1.0f);
        return window;
    }
    for (std::int64_t n = 0; n < length; ++n) {
        window[static_cast<std::size_t>(n)] =
            0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(n) / static_cast<float>(divisor)));
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                                         std::int64_t sampleRate, float fMin,
                                                                         float fMax) {
    const std::int64_t bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (std::int64_t i = 0; i < nMels + 2; ++i) {
        const float mel =
            melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(static_cast<double>(nMels + 1));
        edges[static_cast<std::size_t>(i)] = melToHz(mel);
    }
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (std::int64_t k = 0; k < bins; ++k) {
        frequencies[static_cast<std::size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> filterbank(static_cast<std::size_t>(nMels),
                                               std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (std::int64_t i = 0; i < nMels; ++i) {
        const float left = edges[static_cast<std::size_t>(i)], centre = edges[static_cast<std::size_t>(i + 1)],
                    right = edges[static_cast<std::size_t>(i + 2)];
        const float scale = 2.0f / (right - left);
        auto& band = filterbank[static_cast<std::size_t>(i)];
        for (std::int64_t k = 0; k < bins; ++k) {
            const float f = frequencies[static_cast<std::size_t>(k)];
            if (left <= f && f < centre) {
                band[static_cast<std::size_t>(k)] = scale * (f - left) / (centre - left);
            } else if (centre <= f && f <= right) {
                band[static_cast<std::size_t>(k)] = scale * (right - f) / (right - centre);
            }
        }
    }
    return filterbank;
}

void AudioMelSpectrogram::fillPadded(std::span<const float> audio, float lastAudioSample, std::int64_t padding,
                                     float* padded) const {
    const auto count = static_cast<std::int64_t>(audio.size());
    std::fill(padded, padded + padding, padValue_);
    float* body = padded + padding;
    if (preemph_ == 0.0f) {
        std::copy(audio.begin(), audio.end(), body);
    } else if (count > 0) {
        body[0] = audio[0] - preemph_ * lastAudioSample;
        for (std::int64_t n = 1; n < count; ++n) {
            body[n] = audio[static_cast<std::size_t>(n)] - preemph_ * audio[static_cast<std::size_t>(n - 1)];
        }
    }
    std::fill(body + count, body + count + padding, padValue_);
}

void AudioMelSpectrogram::powerOfFrame(float* frame, float* power) const {
    const std::int64_t bins = binCount();
    if (!fftSetup_) {
        std::fill(power, power + bins, 0.0f);
        return;
    }
    fftSetup_->forward(frame, frame);
    for (std::int64_t k = 0; k < bins; ++k)
        power[k] = frame[2 * k] * frame[2 * k] + frame[2 * k + 1] * frame[2 * k + 1];
}

void AudioMelSpectrogram::framePower(const float* padded, std::int64_t paddedLength, std::int64_t start, float* frame,
                                     float* power) const {
    const std::int64_t offset = windowOffset();
    std::fill(frame, frame + nFFT_ + 2, 0.0f);
    const std::int64_t s = start + offset;
    const std::int64_t length = std::min(paddedLength - s, winLength_);
    for (std::int64_t j = 0; j < length; ++j)
        frame[offset + j] = padded[s + j] * hannWindow_[static_cast<std::size_t>(j)];
    powerOfFrame(frame, power);
}

void AudioMelSpectrogram::melOfPower(const float* power, float* energies) const {
    const std::int64_t bins = binCount();
    for (std::int64_t m = 0; m < nMels_; ++m) {
        const float* weights = melFilterbankFlat_.data() + m * bins;
        float sum = 0.0f;
        for (std::int64_t k = 0; k < bins; ++k) sum += weights[k] * power[k];
        energies[m] = sum;
    }
}

float AudioMelSpectrogram::logEnergy(float energy) const noexcept {
    return logFloorMode_ == LogFloorMode::additive ? std::log(energy + logFloor_)
                                                   : std::log(energy < logFloor_ ? logFloor_ : energy);
}

AudioMelSpectrogram::Spectrogram AudioMelSpectrogram::compute(std::span<const float> audio) {
    const auto count = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = (count - winLength_) / hopLength_ + 1;
    Spectrogram result;
    if (frames <= 0) return result;
    std::vector<std::vector<float>> perFrame;
    perFrame.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<float> frame(static_cast<std::size_t>(nFFT_ + 2), 0.0f);
        for (std::int64_t j = 0; j < winLength_; ++j) {
            const std::int64_t index = t * hopLength_ + j;
            if (index >= 0 && index < count) {
                frame[static_cast<std::size_t>(j)] =
                    audio[static_cast<std::size_t>(index)] * hannWindow_[static_cast<std::size_t>(j)];
            }
        }
        std::vector<float> power(static_cast<std::size_t>(binCount()));
        powerOfFrame(frame.data(), power.data());
        std::vector<float> energies(static_cast<std::size_t>(nMels_));
        melOfPower(power.data(), energies.data());
        for (auto& e : energies) e = logEnergy(e);
        perFrame.push_back(std::move(energies));
    }
    std::vector<std::vector<float>> bands(static_cast<std::size_t>(nMels_),
                                          std::vector<float>(static_cast<std::size_t>(frames)));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t m = 0; m < nMels_; ++m) {
            bands[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] =
                perFrame[static_cast<std::size_t>(t)][static_cast<std::size_t>(m)];
        }
    }
    result.mel.push_back(std::move(bands));
    result.melLength = frames;
    return result;
}

AudioMelSpectrogram::FlatSpectrogram AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                      float lastAudioSample) {
    const auto count = static_cast<std::int64_t>(audio.size());
    const std::int64_t half = nFFT_ / 2;
    const std::int64_t paddedLength = count + 2 * half;
    const std::int64_t frames = (paddedLength - winLength_) / hopLength_ + 1;
    if (frames <= 0 || count == 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
    const std::int64_t rows = roundUp(frames, padTo_);
    std::vector<float> padded(static_cast<std::size_t>(paddedLength));
    fillPadded(audio, lastAudioSample, half, padded.data());

    FlatSpectrogram result{std::vector<float>(static_cast<std::size_t>(nMels_ * rows), 0.0f), frames, rows};
    for (std::int64_t t = 0; t < frames; ++t) {
        framePower(padded.data(), paddedLength, t * hopLength_, frame_.data(), powerSpec_.data());
        melOfPower(powerSpec_.data(), energies_.data());
        for (std::int64_t m = 0; m < nMels_; ++m)
            result.mel[static_cast<std::size_t>(m * rows + t)] = logEnergy(energies_[static_cast<std::size_t>(m)]);
    }
    return result;
}

AudioMelSpectrogram::FlatSpectrogram
AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                           std::optional<std::int64_t> expectedFrameCount) {
    const auto count = static_cast<std::int64_t>(audio.size());
    const std::int64_t half = nFFT_ / 2;
    const std::int64_t computed = paddingMode == PaddingMode::center
                                      ? (count + 2 * half - winLength_) / hopLength_ + 1
                                      : std::max<std::int64_t>(0, (count - nFFT_) / hopLength_ + 1);
    const std::int64_t frames = expectedFrameCount.value_or(computed);
    if (frames <= 0 || count == 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
    const std::int64_t rows = roundUp(frames, padTo_);
    const std::int64_t padding = paddingMode == PaddingMode::center ? half : 0;
    const std::int64_t paddedLength = count + 2 * padding;
    std::vector<float> padded(static_cast<std::size_t>(paddedLength));
    fillPadded(audio, lastAudioSample, padding, padded.data());

    FlatSpectrogram result{std::vector<float>(static_cast<std::size_t>(rows * nMels_), 0.0f), frames, rows};
    for (std::int64_t t = 0; t < frames; ++t) {
        framePower(padded.data(), paddedLength, t * hopLength_, frame_.data(), powerSpec_.data());
        melOfPower(powerSpec_.data(), energies_.data());
        float* row = result.mel.data() + t * nMels_;
        for (std::int64_t m = 0; m < nMels_; ++m) row[m] = logEnergy(energies_[static_cast<std::size_t>(m)]);
    }
    return result;
}

}  // namespace sonwright
