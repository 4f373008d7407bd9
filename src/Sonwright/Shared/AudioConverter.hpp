#pragma once

#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/PcmBuffer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonwright {

class AudioConverterError : public std::runtime_error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    static AudioConverterError conversionFailed(std::optional<std::string> underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const { return kind_; }

private:
    AudioConverterError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

// Turns audio files, PCM buffers and sample arrays into one channel of 32-bit float samples
// at the target rate (16 kHz unless chosen otherwise). Holds no mutable state.
class AudioConverter {
public:
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
    static AudioConverter withSampleRate(double sampleRate, bool debug = false);

    const AudioFormat& targetFormat() const { return targetFormat_; }

    // The whole file (any format the media layer reads) as mono samples at the target rate.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    std::vector<float> resampleBuffer(const PcmBuffer& buffer) const;
    std::vector<float> resample(const std::vector<float>& samples, double sourceSampleRate) const;

    std::vector<float> convertBuffer(const PcmBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> linearResample(const PcmBuffer& buffer, const AudioFormat& format) const;
    std::vector<float> extractMonoFloat32(const PcmBuffer& buffer) const;
    std::vector<float> resampleWithAVAudio(const std::vector<float>& samples, double from, double to) const;
    bool isTargetFormat(const AudioFormat& format) const;

private:
    AppLogger logger_;
    AudioFormat targetFormat_;
    bool debug_;
};

// Packs float samples into a complete 16-bit PCM mono WAV file image.
namespace AudioWAV {
std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize);
}

}  // namespace sonwright
