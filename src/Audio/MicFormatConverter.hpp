#pragma once

#include "Platform/Audio/AudioTypes.hpp"
#include "Platform/Media/Resampler.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace quillmere {

// Turns the microphone's blocks into 32-bit float mono at 16 kHz: the first input channel
// unchanged (no downmix of the others), resampled with state carried from block to block.
class MicFormatConverter {
public:
    static constexpr double outputRate = 16000;

    // None when no conversion from that format can be made.
    static std::unique_ptr<MicFormatConverter> make(double inputRate, std::uint32_t inputChannels);

    // Converts one block and writes at most `capacity` frames to `out`; frames that do not fit
    // come first in the next call. Throws media::MediaError when the conversion fails.
    std::size_t convert(const audio::AudioInputBlock& block, float* out, std::size_t capacity);

    double inputRate() const { return inputRate_; }
    std::uint32_t inputChannels() const { return inputChannels_; }

private:
    MicFormatConverter(double inputRate, std::uint32_t inputChannels);

    double inputRate_;
    std::uint32_t inputChannels_;
    std::unique_ptr<media::Resampler> resampler_;  // none when the input is already at 16 kHz
    std::vector<float> channel_;
    std::vector<float> pending_;
};

}  // namespace quillmere
