#pragma once

#include "Platform/Media/MediaError.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>

namespace quillmere::media {

// Encodes interleaved float frames to AAC at a constant bit rate in an M4A (MPEG-4 audio)
// file, through FFmpeg's libraries. The file is complete once close() returns. Throws
// MediaError (writeFailed, unsupportedFormat).
class AacFileWriter {
public:
    struct Settings {
        int sampleRate = 16000;
        int channels = 1;
        int bitRate = 32000;  // bit/s
    };

    AacFileWriter(const std::filesystem::path& path, Settings settings);
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    void write(const float* interleaved, std::size_t frames);
    // Drains the encoder and writes the container's index.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillmere::media
