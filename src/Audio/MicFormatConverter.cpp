#include "Audio/MicFormatConverter.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere {

std::unique_ptr<MicFormatConverter> MicFormatConverter::make(double inputRate, std::uint32_t inputChannels) {
    if (!std::isfinite(inputRate) || !(inputRate > 0) || inputChannels == 0) return nullptr;
    try {
        return std::unique_ptr<MicFormatConverter>(new MicFormatConverter(inputRate, inputChannels));
    } catch (const media::MediaError&) {
        return nullptr;
    }
}

MicFormatConverter::MicFormatConverter(double inputRate, std::uint32_t inputChannels)
    : inputRate_(inputRate), inputChannels_(inputChannels) {
    if (inputRate != outputRate)
        resampler_ = std::make_unique<media::Resampler>(inputRate, outputRate, 1, media::Resampler::Quality::high);
    channel_.reserve(4096);
    pending_.reserve(4096);
}

std::size_t MicFormatConverter::convert(const audio::AudioInputBlock& block, float* out, std::size_t capacity) {
    const std::size_t frames = block.frames;
    const float* first = block.samples;
    if (block.channels > 1 && block.interleaved) {
        channel_.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) channel_[i] = block.samples[i * block.channels];
        first = channel_.data();
    }
    if (resampler_) {
        resampler_->process(first, frames, pending_);
    } else {
        pending_.insert(pending_.end(), first, first + frames);
    }
    const std::size_t produced = std::min(capacity, pending_.size());
    std::copy_n(pending_.begin(), produced, out);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(produced));
    return produced;
}

}  // namespace quillmere
