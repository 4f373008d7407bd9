#include "Sonwright/Shared/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using sonwright::AudioMelSpectrogram;

namespace {

// An independent reference, straight from the definitions in double precision: librosa's
// Slaney filterbank formulas, a direct DFT, and frames cut from the signal by index.
struct Reference {
    int sampleRate = 16000, nMels = 128, nFFT = 512, hop = 160, win = 400;
    double preemph = 0.97;

    static double hzToMel(double hz) {
        const double linear = 200.0 / 3.0, logStep = std::log(6.4) / 27.0;
        return hz >= 1000.0 ? 1000.0 / linear + std::log(hz / 1000.0) / logStep : hz / linear;
    }
    static double melToHz(double mel) {
        const double linear = 200.0 / 3.0, logStep = std::log(6.4) / 27.0, breakMel = 1000.0 / linear;
        return mel >= breakMel ? 1000.0 * std::exp(logStep * (mel - breakMel)) : linear * mel;
    }

    std::vector<std::vector<double>> filterbank() const {
        std::vector<double> edges(static_cast<std::size_t>(nMels + 2));
        const double top = hzToMel(sampleRate / 2.0);
        for (int i = 0; i < nMels + 2; ++i) edges[static_cast<std::size_t>(i)] = melToHz(top * i / (nMels + 1));
        std::vector<std::vector<double>> bank(static_cast<std::size_t>(nMels),
                                              std::vector<double>(static_cast<std::size_t>(nFFT / 2 + 1)));
        for (int i = 0; i < nMels; ++i) {
            const double left = edges[i], centre = edges[i + 1], right = edges[i + 2];
            for (int k = 0; k <= nFFT / 2; ++k) {
                const double f = static_cast<double>(k) * sampleRate / nFFT;
                const double rising = (f - left) / (centre - left), falling = (right - f) / (right - centre);
                bank[i][k] = std::max(0.0, std::min(rising, falling)) * 2.0 / (right - left);
            }
        }
        return bank;
    }

    std::vector<double> window() const {
        std::vector<double> w(static_cast<std::size_t>(win));
        for (int j = 0; j < win; ++j) w[j] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / (win - 1));
        return w;
    }

    // Log-mel values of one DFT buffer given as samples placed at their positions.
    std::vector<double> logMel(const std::vector<double>& buffer) const {
        const auto bank = filterbank();
        std::vector<double> power(static_cast<std::size_t>(nFFT / 2 + 1));
        for (int k = 0; k <= nFFT / 2; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < nFFT; ++n) {
                const double angle = -2.0 * std::numbers::pi * k * n / nFFT;
                re += buffer[n] * std::cos(angle);
                im += buffer[n] * std::sin(angle);
            }
            power[k] = re * re + im * im;
        }
        std::vector<double> out(static_cast<std::size_t>(nMels));
        for (int m = 0; m < nMels; ++m) {
            double energy = 0;
            for (int k = 0; k <= nFFT / 2; ++k) energy += bank[m][k] * power[k];
            out[m] = std::log(energy + std::ldexp(1.0, -24));
        }
        return out;
    }

    // Frame t of the centred path: pre-emphasis, nFFT/2 zeros each side, window centred.
    std::vector<double> centredFrame(const std::vector<float>& audio, int t) const {
        std::vector<double> padded(audio.size() + static_cast<std::size_t>(nFFT), 0.0);
        for (std::size_t n = 0; n < audio.size(); ++n)
            padded[n + nFFT / 2] = audio[n] - (n > 0 ? preemph * audio[n - 1] : 0.0);
        const auto w = window();
        const int offset = (nFFT - win) / 2;
        std::vector<double> buffer(static_cast<std::size_t>(nFFT), 0.0);
        for (int j = 0; j < win; ++j) {
            const std::size_t index = static_cast<std::size_t>(t * hop + offset + j);
            if (index < padded.size()) buffer[offset + j] = padded[index] * w[j];
        }
        return logMel(buffer);
    }
};

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> dist(0.0f, 0.2f);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(random);
    return v;
}

TEST(AudioMelSpectrogram, FilterbankAndWindowFollowTheSlaneyAndHannDefinitions) {
    AudioMelSpectrogram mel;
    const auto expected = Reference{}.filterbank();
    const auto& bank = mel.getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    for (std::size_t m = 0; m < bank.size(); ++m) {
        ASSERT_EQ(bank[m].size(), 257u);
        for (std::size_t k = 0; k < bank[m].size(); ++k) ASSERT_NEAR(bank[m][k], expected[m][k], 2e-6) << m << "," << k;
    }

    const auto& symmetric = mel.getHannWindow();
    ASSERT_EQ(symmetric.size(), 400u);
    EXPECT_EQ(symmetric.front(), 0.0f);
    EXPECT_EQ(symmetric.back(), 0.0f);
    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_EQ(periodic[200], 1.0f);
    EXPECT_EQ(AudioMelSpectrogram::createHannWindow(1, false), std::vector<float>{1.0f});
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, false).empty());
}

TEST(AudioMelSpectrogram, FlatPathsMatchTheReferenceInBothLayouts) {
    const auto audio = noise(2000, 7);
    AudioMelSpectrogram mel;
    const auto flat = mel.computeFlat(audio);
    const auto transposed = mel.computeFlatTransposed(audio);
    ASSERT_EQ(flat.melLength, (2000 + 512 - 400) / 160 + 1);
    ASSERT_EQ(transposed.melLength, flat.melLength);
    ASSERT_EQ(flat.numFrames, flat.melLength);
    const Reference reference;
    for (int t = 0; t < flat.melLength; ++t) {
        const auto expected = reference.centredFrame(audio, t);
        for (int m = 0; m < 128; ++m) {
            ASSERT_NEAR(flat.mel[static_cast<std::size_t>(m * flat.numFrames + t)], expected[m], 2e-3) << t << "," << m;
            ASSERT_EQ(transposed.mel[static_cast<std::size_t>(t * 128 + m)],
                      flat.mel[static_cast<std::size_t>(m * flat.numFrames + t)]);
        }
    }
}

TEST(AudioMelSpectrogram, ReferencePathPutsTheWindowAtTheStartWithoutPreEmphasis) {
    const auto audio = noise(900, 11);
    AudioMelSpectrogram mel;
    const auto result = mel.compute(audio);
    ASSERT_EQ(result.melLength, (900 - 400) / 160 + 1);
    ASSERT_EQ(result.mel.size(), 1u);
    ASSERT_EQ(result.mel[0].size(), 128u);
    const Reference reference;
    const auto w = reference.window();
    for (int t = 0; t < result.melLength; ++t) {
        std::vector<double> buffer(512, 0.0);
        for (int j = 0; j < 400; ++j) buffer[j] = audio[static_cast<std::size_t>(t * 160 + j)] * w[j];
        const auto expected = reference.logMel(buffer);
        for (int m = 0; m < 128; ++m) ASSERT_NEAR(result.mel[0][m][t], expected[m], 2e-3) << t << "," << m;
    }
    // A frame needs more than winLength - hopLength samples to start.
    EXPECT_EQ(mel.compute(std::vector<float>(240, 0.1f)).melLength, 0);
    EXPECT_TRUE(mel.compute(std::vector<float>(240, 0.1f)).mel.empty());
    EXPECT_EQ(mel.compute(std::vector<float>(241, 0.1f)).melLength, 1);
}

TEST(AudioMelSpectrogram, FrameCountsPaddingAndEmptyInput) {
    AudioMelSpectrogram mel;
    const std::vector<float> second(16000, 0.01f);
    EXPECT_EQ(mel.computeFlat(second).melLength, 101);
    EXPECT_EQ(mel.computeFlatTransposed(second).melLength, 101);
    const auto prePadded =
        mel.computeFlatTransposed(second, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    EXPECT_EQ(prePadded.melLength, 97);
    EXPECT_EQ(prePadded.mel.size(), 97u * 128u);

    for (const auto& empty : {mel.computeFlat({}), mel.computeFlatTransposed({}),
                              mel.computeFlatTransposed({}, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, 5)}) {
        EXPECT_EQ(empty.mel, std::vector<float>(128, 0.0f));
        EXPECT_EQ(empty.melLength, 0);
        EXPECT_EQ(empty.numFrames, 1);
    }

    AudioMelSpectrogram padded(16000, 128, 512, 160, 400, 0.97f, 8);
    const auto bands = padded.computeFlat(noise(16000, 3));
    ASSERT_EQ(bands.melLength, 101);
    ASSERT_EQ(bands.numFrames, 104);
    const auto rows = padded.computeFlatTransposed(noise(16000, 3));
    ASSERT_EQ(rows.numFrames, 104);
    ASSERT_EQ(rows.mel.size(), 104u * 128u);
    for (int m = 0; m < 128; ++m) {
        for (int t = 101; t < 104; ++t) {
            EXPECT_EQ(bands.mel[static_cast<std::size_t>(m * 104 + t)], 0.0f);
            EXPECT_EQ(rows.mel[static_cast<std::size_t>(t * 128 + m)], 0.0f);
        }
        EXPECT_NE(bands.mel[static_cast<std::size_t>(m * 104 + 100)], 0.0f);
    }
}

TEST(AudioMelSpectrogram, FramesPastTheSignalAndEnergiesBelowTheFloorSitAtTheFloor) {
    for (auto mode : {AudioMelSpectrogram::LogFloorMode::additive, AudioMelSpectrogram::LogFloorMode::clamped}) {
        AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 1e-3f, mode);
        const auto audio = noise(1600, 5);
        const auto result =
            mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::int64_t{30});
        ASSERT_EQ(result.melLength, 30);
        // 1600 + 512 padded samples: frames from 14 on start at or past the end.
        for (int t = 14; t < 30; ++t) {
            for (int m = 0; m < 128; ++m)
                ASSERT_FLOAT_EQ(result.mel[static_cast<std::size_t>(t * 128 + m)], std::log(1e-3f));
        }
        EXPECT_GT(result.mel[5 * 128 + 64], std::log(1e-3f));
        if (mode == AudioMelSpectrogram::LogFloorMode::clamped) {
            EXPECT_EQ(mel.logEnergy(1e-6f), std::log(1e-3f));
            EXPECT_EQ(mel.logEnergy(0.5f), std::log(0.5f));
        } else {
            EXPECT_EQ(mel.logEnergy(0.5f), std::log(0.5f + 1e-3f));
        }
    }
}

TEST(AudioMelSpectrogram, PreEmphasisContinuesAcrossPiecesThroughTheLastSample) {
    AudioMelSpectrogram mel;
    const auto joined = noise(3200, 9);
    const std::vector<float> first(joined.begin(), joined.begin() + 1600), second(joined.begin() + 1600, joined.end());
    std::vector<float> whole(3200), piece(1600), fresh(1600);
    mel.fillPadded(joined, 0.0f, 0, whole.data());
    mel.fillPadded(second, first.back(), 0, piece.data());
    mel.fillPadded(second, 0.0f, 0, fresh.data());
    EXPECT_EQ(std::vector<float>(whole.begin() + 1600, whole.end()), piece);
    EXPECT_NE(fresh[0], piece[0]);
    // The flat paths use it too: a stream cut in two pieces gives the frames of the joined audio.
    const auto a = mel.computeFlatTransposed(second, first.back(), AudioMelSpectrogram::PaddingMode::prePadded, {});
    const auto b = mel.computeFlatTransposed(joined, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, {});
    for (std::size_t i = 0; i < a.mel.size(); ++i) ASSERT_EQ(a.mel[i], b.mel[i + 10 * 128]);
}

TEST(AudioMelSpectrogram, LengthWithoutADftGivesFloorFeatures) {
    AudioMelSpectrogram mel(16000, 40, 400, 160, 400, 0.97f, 1);
    const auto result = mel.computeFlat(noise(1600, 2));
    ASSERT_GT(result.melLength, 0);
    for (float v : result.mel) ASSERT_FLOAT_EQ(v, std::log(0x1p-24f));
}

TEST(AudioMelSpectrogram, RefusesParametersItCannotFrame) {
    EXPECT_THROW(AudioMelSpectrogram(16000, 128, 512, 0, 400), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(16000, 128, 256, 160, 400), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(16000, 0, 512, 160, 400), std::invalid_argument);
}

}  // namespace
