#pragma once

#include <cstddef>
#include <vector>

namespace sonwright {

enum class CommonFormat { float32, float64, int16, int32 };

struct AudioFormat {
    double sampleRate = 16000.0;
    int channelCount = 1;
    CommonFormat commonFormat = CommonFormat::float32;
    bool interleaved = false;

    bool operator==(const AudioFormat&) const = default;
    // 32-bit float, non-interleaved: the engine's working format at any rate.
    static AudioFormat standard(double sampleRate, int channels = 1) {
        return AudioFormat{sampleRate, channels, CommonFormat::float32, false};
    }
};

// A block of PCM audio with float samples, planar (one run per channel) or interleaved.
class PcmBuffer {
public:
    PcmBuffer(AudioFormat format, std::size_t frameCapacity)
        : format_(format), capacity_(frameCapacity),
          data_(frameCapacity * static_cast<std::size_t>(format.channelCount > 0 ? format.channelCount : 0), 0.0f) {}

    const AudioFormat& format() const { return format_; }
    std::size_t frameCapacity() const { return capacity_; }
    std::size_t frameLength() const { return length_; }
    void setFrameLength(std::size_t frames) { length_ = frames < capacity_ ? frames : capacity_; }
    int channelCount() const { return format_.channelCount; }

    // Samples are held as floats whatever the nominal common format says; only float32
    // buffers count as carrying float channel data.
    bool hasFloatData() const { return format_.commonFormat == CommonFormat::float32 && !data_.empty(); }

    // Sample of channel `c` at frame `i`, for either layout.
    float sample(int c, std::size_t i) const { return data_[index(c, i)]; }
    float& sample(int c, std::size_t i) { return data_[index(c, i)]; }

    // Planar layout: the run of channel `c`. Interleaved layout: the whole run.
    float* channelData(int c) {
        return format_.interleaved ? data_.data() : data_.data() + static_cast<std::size_t>(c) * capacity_;
    }
    const float* channelData(int c) const {
        return format_.interleaved ? data_.data() : data_.data() + static_cast<std::size_t>(c) * capacity_;
    }

private:
    std::size_t index(int c, std::size_t i) const {
        return format_.interleaved ? i * static_cast<std::size_t>(format_.channelCount) + static_cast<std::size_t>(c)
                                   : static_cast<std::size_t>(c) * capacity_ + i;
    }

    AudioFormat format_;
    std::size_t capacity_;
    std::size_t length_ = 0;
    std::vector<float> data_;
};

}  // namespace sonwright
