#include "Audio/HFLFRatio.hpp"

#include "Platform/ModelRuntime/Kernels.hpp"

#include <cmath>
#include <numbers>

namespace quillmere {

HFLFRatio::~HFLFRatio() = default;

std::unique_ptr<HFLFRatio> HFLFRatio::create(std::int32_t frame, float sampleRate, float edgeHz) {
    if (frame < 1 || (frame & (frame - 1)) != 0) return nullptr;
    std::unique_ptr<HFLFRatio> ratio(new HFLFRatio());
    ratio->frame_ = frame;
    ratio->splitEdgeBin_ =
        std::max(1, static_cast<std::int32_t>(std::lround(edgeHz / sampleRate * static_cast<float>(frame))));
    // A frame of one sample has no band to measure and needs no transform.
    if (frame >= 2) ratio->fft_ = std::make_unique<runtime::kernels::RealFft>(frame);
    // Hann window scaled to a mean square of one.
    ratio->window_.resize(static_cast<std::size_t>(frame));
    for (std::int32_t i = 0; i < frame; ++i) {
        ratio->window_[static_cast<std::size_t>(i)] =
            static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * i / frame)));
    }
    ratio->windowed_.resize(static_cast<std::size_t>(frame));
    ratio->spectrum_.resize(static_cast<std::size_t>(frame + 2));
    return ratio;
}

float HFLFRatio::ratioDb(const float* samples, std::size_t count) {
    if (count != static_cast<std::size_t>(frame_)) return -120.0f;
    double high = 0.0, low = 0.0;
    if (fft_) {
        for (std::size_t i = 0; i < count; ++i) windowed_[i] = samples[i] * window_[i];
        fft_->forward(windowed_.data(), spectrum_.data());
        for (std::int32_t k = 1; k < frame_ / 2; ++k) {
            const float re = spectrum_[static_cast<std::size_t>(2 * k)];
            const float im = spectrum_[static_cast<std::size_t>(2 * k + 1)];
            (k >= splitEdgeBin_ ? high : low) += static_cast<double>(re) * re + static_cast<double>(im) * im;
        }
    }
    return static_cast<float>(10.0 * std::log10((high + 1e-30) / (low + 1e-30)));
}

}  // namespace quillmere
