#include "Platform/Media/AudioFileWriter.hpp"

#include "Platform/Media/MediaError.hpp"

#include <sndfile.h>

namespace quillmere::media {

void writeAudioFile(const std::filesystem::path& path, const float* interleaved, std::size_t frames, int sampleRate,
                    int channels, AudioFileFormat format) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    switch (format) {
    case AudioFileFormat::wavPcm16:
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        break;
    case AudioFileFormat::wavFloat32:
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        break;
    case AudioFileFormat::flacPcm16:
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        break;
    }
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw MediaError(MediaError::Kind::writeFailed, sf_strerror(nullptr));
    sf_count_t written = sf_writef_float(file, interleaved, static_cast<sf_count_t>(frames));
    sf_close(file);
    if (written != static_cast<sf_count_t>(frames)) {
        throw MediaError(MediaError::Kind::writeFailed, "Could not write " + path.string());
    }
}

}  // namespace quillmere::media
