#include "Sonwright/Shared/AudioConverter.hpp"

#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/Resampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sonwright {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
    return AudioConverterError(Kind::conversionFailed,
                               "Audio conversion failed: " + underlying.value_or("Unknown error"));
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Kind::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
    return AudioConverterError(Kind::failedToCreateConverter, "Failed to create audio converter");
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return AudioConverterError(Kind::failedToCreateBuffer, "Failed to create conversion buffer");
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return AudioConverterError(Kind::sampleBufferFormatMissing,
                               "Sample buffer is missing a valid audio format description.");
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return AudioConverterError(Kind::failedToCreateSourceFormat,
                               "Failed to create a source audio format description for CMSampleBuffer.");
}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(AudioFormat::standard(16000.0))), debug_(debug) {}

AudioConverter AudioConverter::withSampleRate(double sampleRate, bool debug) {
    return AudioConverter(AudioFormat::standard(sampleRate), debug);
}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
           format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        if (!buffer.hasFloatData() || buffer.frameLength() == 0) return {};
        std::vector<float> out(buffer.frameLength());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = buffer.sample(0, i);
        return out;
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sourceSampleRate) const {
    if (samples.empty()) return {};
    if (sourceSampleRate == targetFormat_.sampleRate) return samples;
    return resampleWithAVAudio(samples, sourceSampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples, double from,
                                                       double to) const {
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to)) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
    if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
    PcmBuffer buffer(AudioFormat::standard(from), samples.size());
    std::memcpy(buffer.channelData(0), samples.data(), samples.size() * sizeof(float));
    buffer.setFrameLength(samples.size());
    return convertBuffer(buffer, AudioFormat::standard(to));
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& format) const {
    if (buffer.channelCount() >= 3) return linearResample(buffer, format);
    if (buffer.channelCount() < 1 || !(buffer.format().sampleRate > 0) || !(format.sampleRate > 0) ||
        format.channelCount < 1) {
        throw AudioConverterError::failedToCreateConverter();
    }
    const std::size_t frames = buffer.frameLength();
    const double ratio = format.sampleRate / buffer.format().sampleRate;
    const double capacity = std::ceil(ratio * static_cast<double>(frames));
    if (capacity > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();

    // One channel in: it is the output. Two in: averaged for a mono target, otherwise the
    // first channel is what the caller keeps.
    std::vector<float> mono(frames);
    if (buffer.channelCount() == 2 && format.channelCount == 1) {
        for (std::size_t i = 0; i < frames; ++i) mono[i] = 0.5f * (buffer.sample(0, i) + buffer.sample(1, i));
    } else {
        for (std::size_t i = 0; i < frames; ++i) mono[i] = buffer.sample(0, i);
    }

    std::vector<float> out;
    if (buffer.format().sampleRate == format.sampleRate) {
        out = std::move(mono);
    } else if (frames > 0) {
        try {
            out = quillmere::media::Resampler::convert(mono.data(), frames, buffer.format().sampleRate,
                                                       format.sampleRate, 1);
        } catch (const std::exception& e) {
            throw AudioConverterError::conversionFailed(std::string(e.what()));
        }
    }
    if (debug_) {
        logger_.debug(fmt::format("Audio conversion: {} samples → {} samples, ratio: {}", frames, out.size(),
                                  frames ? static_cast<double>(out.size()) / static_cast<double>(frames) : 0.0));
    }
    return out;
}

std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, const AudioFormat& format) const {
    if (!buffer.hasFloatData()) throw AudioConverterError::failedToCreateBuffer();
    const std::size_t n = buffer.frameLength();
    const int channels = buffer.channelCount();
    const float scale = 1.0f / static_cast<float>(channels);
    std::vector<float> mixed(n);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += buffer.sample(c, i);
        mixed[i] = scale * sum;
    }
    const double a = buffer.format().sampleRate;
    const double b = format.sampleRate;
    if (a == b) return mixed;
    const double step = a / b;
    const auto count = static_cast<std::size_t>(static_cast<double>(n) / step);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double p = step * static_cast<double>(i);
        const auto k = static_cast<std::size_t>(p);
        if (k + 1 < n) {
            const float f = static_cast<float>(p - static_cast<double>(k));
            out[i] = (1.0f - f) * mixed[k] + f * mixed[k + 1];
        } else if (k + 1 == n) {
            out[i] = mixed[k];
        } else {
            out[i] = 0.0f;
        }
    }
    if (debug_) {
        logger_.debug(fmt::format("Manual resampling: {} channels → mono, {:.1f}Hz → {:.1f}Hz", channels, a, b));
    }
    return out;
}

std::vector<float> AudioConverter::extractMonoFloat32(const PcmBuffer& buffer) const {
    const std::size_t frames = buffer.frameLength();
    if (frames == 0) return {};
    if (buffer.channelCount() == 1 && buffer.format().commonFormat == CommonFormat::float32 &&
        !buffer.format().interleaved) {
        if (!buffer.hasFloatData()) return {};
        return std::vector<float>(buffer.channelData(0), buffer.channelData(0) + frames);
    }
    if (buffer.channelCount() < 1) throw AudioConverterError::failedToCreateConverter();
    std::vector<float> out(frames);
    const float scale = 1.0f / static_cast<float>(buffer.channelCount());
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < buffer.channelCount(); ++c) sum += buffer.sample(c, i);
        out[i] = sum * scale;
    }
    return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    auto reader = quillmere::media::AudioFileReader::open(path);
    const auto& info = reader->info();
    const double rate = info.sampleRate;
    const int channels = info.channels;
    std::vector<float> collected;
    // The container's length is only an estimate (variable bitrate streams, a recording whose
    // header was never finished): it may reserve, never stop the reading.
    if (info.frames > 0) collected.reserve(static_cast<std::size_t>(std::min<std::int64_t>(info.frames, 1 << 26)));
    // A fixed chunk, so a header claiming an enormous rate cannot size the buffer.
    constexpr std::size_t chunk = 16384;
    PcmBuffer buffer(AudioFormat{rate, channels, CommonFormat::float32, true}, chunk);
    for (;;) {
        std::size_t got = 0;
        try {
            got = reader->read(buffer.channelData(0), chunk);
        } catch (...) {
            // Audio already read stands; a failure before any is the caller's error.
            if (collected.empty()) throw;
            break;
        }
        if (got == 0) break;
        buffer.setFrameLength(got);
        auto mono = extractMonoFloat32(buffer);
        collected.insert(collected.end(), mono.begin(), mono.end());
    }
    if (collected.empty()) return {};
    if (rate != targetFormat_.sampleRate) return resampleWithAVAudio(collected, rate, targetFormat_.sampleRate);
    return collected;
}

namespace AudioWAV {

std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    const bool scale = normalize && peak > 0;
    // The image holds every sample; header fields too large for 32 bits are saturated
    // rather than wrapped, so the buffer is never sized from a wrapped count.
    const std::size_t sampleBytes = samples.size() * 2;
    auto field32 = [](double v) -> std::uint32_t {
        if (!(v > 0)) return 0;
        return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
    };
    const std::uint32_t dataBytes = field32(static_cast<double>(sampleBytes));
    std::vector<std::uint8_t> out(44 + sampleBytes);
    std::size_t at = 0;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](std::uint16_t v) {
        out[at++] = static_cast<std::uint8_t>(v);
        out[at++] = static_cast<std::uint8_t>(v >> 8);
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(t[i]);
    };
    const auto rate = field32(std::trunc(sampleRate));
    tag("RIFF");
    put32(field32(36.0 + static_cast<double>(sampleBytes)));
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(field32(2.0 * sampleRate));
    put16(2);
    put16(16);
    tag("data");
    put32(dataBytes);
    for (float s : samples) {
        float v = scale ? s / peak : s;
        v = std::isnan(v) ? 1.0f : std::min(v, 1.0f);
        v = std::max(v, -1.0f) * 32767.0f;
        put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    }
    return out;
}

}  // namespace AudioWAV

}  // namespace sonwright
