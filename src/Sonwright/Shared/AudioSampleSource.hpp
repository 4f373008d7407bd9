#pragma once

#include "Core/FileDescriptor.hpp"
#include "Sonwright/Shared/AppLogger.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonwright {

// Random access to a mono recording at the model rate. Copies min(count, sampleCount −
// offset) samples from `offset` (a negative offset counts as 0) to the start of
// `destination`; nothing for a count of 0 or less or an offset at or past the end.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual std::ptrdiff_t sampleCount() const = 0;
    virtual void copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::ptrdiff_t sampleCount() const override { return static_cast<std::ptrdiff_t>(samples_.size()); }
    void copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const override;
    const std::vector<float>& samples() const { return samples_; }

private:
    std::vector<float> samples_;
};

// Raw native-order float samples in a temporary file, memory-mapped. Copies share the
// mapping; cleanup() deletes the file (the mapping stays valid until the last copy goes).
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    DiskBackedAudioSampleSource(const std::filesystem::path& fileURL);  // maps the file; throws
    std::ptrdiff_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const override;
    const std::filesystem::path& fileURL() const { return fileURL_; }
    static constexpr std::ptrdiff_t floatStride = 4;
    std::size_t mappedByteCount() const;
    void cleanup() const;

private:
    struct Mapping;
    std::shared_ptr<const Mapping> mappedData_;
    std::filesystem::path fileURL_;
    std::ptrdiff_t sampleCount_ = 0;
};

enum class AudioSource { microphone, system };

class AudioSourceError : public std::runtime_error {
public:
    explicit AudioSourceError(std::string message)
        : std::runtime_error("Processing failed: " + message), message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Builds disk-backed sources from audio files, converting chunk by chunk so a recording is
// never held in memory whole.
class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration;
    };

    AudioSourceFactory() : logger_("AudioSourceFactory") {}
    Result makeDiskBackedSource(const std::filesystem::path& from, int targetSampleRate) const;

private:
    std::size_t streamConvert(const std::filesystem::path& from, int targetSampleRate,
                              const quillmere::FileDescriptor& fd) const;
    AppLogger logger_;
};

}  // namespace sonwright
