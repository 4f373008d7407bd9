#pragma once

#include <cstddef>
#include <filesystem>

namespace quillmere::media {

enum class AudioFileFormat { wavPcm16, wavFloat32, flacPcm16 };

// Writes interleaved float frames to a new file. Throws MediaError::writeFailed.
void writeAudioFile(const std::filesystem::path& path, const float* interleaved, std::size_t frames, int sampleRate,
                    int channels, AudioFileFormat format);

}  // namespace quillmere::media
