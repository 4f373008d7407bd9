#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace quillmere::media {

enum class AudioFileFormat { wavPcm16, wavFloat32, flacPcm16 };

// Writes interleaved float frames to a new file as they come. The header gets its final sizes
// when the writer closes (or goes away); a process that dies first leaves a WAV file whose data
// size is still 0. Throws MediaError::writeFailed.
class AudioFileWriter {
public:
    AudioFileWriter(const std::filesystem::path& path, int sampleRate, int channels, AudioFileFormat format);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    void write(const float* interleaved, std::size_t frames);
    // Hands what was written to the file system (the header keeps its placeholder sizes).
    void flush();
    void close();
    std::int64_t framesWritten() const { return frames_; }

private:
    void* file_;
    std::filesystem::path path_;
    std::int64_t frames_ = 0;
};

// Writes interleaved float frames to a new file in one go.
void writeAudioFile(const std::filesystem::path& path, const float* interleaved, std::size_t frames, int sampleRate,
                    int channels, AudioFileFormat format);

}  // namespace quillmere::media
