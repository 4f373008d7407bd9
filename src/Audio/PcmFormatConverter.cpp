#include "Audio/PcmFormatConverter.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere {

std::unique_ptr<PcmFormatConverter> PcmFormatConverter::make(const sonwright::AudioFormat& input,
                                                             const sonwright::AudioFormat& output) {
    const auto usableRate = [](double rate) { return std::isfinite(rate) && rate > 0; };
    if (!usableRate(input.sampleRate) || !usableRate(output.sampleRate) || input.channelCount < 1) return nullptr;
    if (output.channelCount != 1 || output.commonFormat != sonwright::CommonFormat::float32 || output.interleaved) {
        return nullptr;
    }
    try {
        return std::unique_ptr<PcmFormatConverter>(new PcmFormatConverter(input, output));
    } catch (const media::MediaError&) {
        return nullptr;
    }
}

PcmFormatConverter::PcmFormatConverter(const sonwright::AudioFormat& input, const sonwright::AudioFormat& output)
    : input_(input), output_(output) {
    if (input.sampleRate != output.sampleRate) {
        resampler_ =
            std::make_unique<media::Resampler>(input.sampleRate, output.sampleRate, 1, media::Resampler::Quality::high);
    }
}

void PcmFormatConverter::convert(const sonwright::PcmBuffer& in, sonwright::PcmBuffer& out) {
    const std::size_t frames = in.frameLength();
    const int channels = std::max(in.channelCount(), 1);
    mono_.resize(frames);
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i) mono_[i] = in.sample(0, i);
    } else {
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) sum += in.sample(c, i);
            mono_[i] = sum * scale;
        }
    }
    if (resampler_) {
        resampler_->process(mono_.data(), frames, pending_);
    } else {
        pending_.insert(pending_.end(), mono_.begin(), mono_.end());
    }
    const std::size_t produced = std::min(out.frameCapacity(), pending_.size());
    std::copy_n(pending_.begin(), produced, out.channelData(0));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(produced));
    out.setFrameLength(produced);
}

}  // namespace quillmere
