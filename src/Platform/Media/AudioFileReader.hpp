#pragma once

#include "Platform/Media/MediaError.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace quillmere::media {

struct AudioFileInfo {
    double sampleRate = 0;
    int channels = 0;
    std::int64_t frames = -1;  // -1 when the container does not say
};

// Reads an audio file (or the first audio stream of a video file) as interleaved 32-bit
// float frames at the file's own rate and channel count.
class AudioFileReader {
public:
    virtual ~AudioFileReader() = default;

    // FFmpeg, or libsndfile for what FFmpeg cannot open. Throws MediaError.
    static std::unique_ptr<AudioFileReader> open(const std::filesystem::path& path);

    virtual const AudioFileInfo& info() const = 0;
    // Reads up to `frames` frames into `interleaved` (frames × channels floats); returns the
    // frames read, 0 at the end. Throws MediaError::readFailed.
    virtual std::size_t read(float* interleaved, std::size_t frames) = 0;

protected:
    static std::unique_ptr<AudioFileReader> openWithSndfile(const std::filesystem::path& path);
    static std::unique_ptr<AudioFileReader> openWithFFmpeg(const std::filesystem::path& path);
};

}  // namespace quillmere::media
