#include "Platform/Media/AudioFileWriter.hpp"

#include "Platform/Media/MediaError.hpp"

#include <sndfile.h>

namespace quillmere::media {

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, int sampleRate, int channels,
                                 AudioFileFormat format)
    : file_(nullptr), path_(path) {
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
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) throw MediaError(MediaError::Kind::writeFailed, sf_strerror(nullptr));
}

AudioFileWriter::~AudioFileWriter() {
    if (file_) sf_close(static_cast<SNDFILE*>(file_));
}

void AudioFileWriter::write(const float* interleaved, std::size_t frames) {
    if (!file_) throw MediaError(MediaError::Kind::writeFailed, "Could not write " + path_.string() + ": closed");
    const sf_count_t written =
        sf_writef_float(static_cast<SNDFILE*>(file_), interleaved, static_cast<sf_count_t>(frames));
    frames_ += written;
    if (written != static_cast<sf_count_t>(frames)) {
        throw MediaError(MediaError::Kind::writeFailed, "Could not write " + path_.string());
    }
}

void AudioFileWriter::flush() {
    if (file_) sf_write_sync(static_cast<SNDFILE*>(file_));
}

void AudioFileWriter::close() {
    if (!file_) return;
    const int result = sf_close(static_cast<SNDFILE*>(file_));
    file_ = nullptr;
    if (result != 0) throw MediaError(MediaError::Kind::writeFailed, "Could not finish " + path_.string());
}

void writeAudioFile(const std::filesystem::path& path, const float* interleaved, std::size_t frames, int sampleRate,
                    int channels, AudioFileFormat format) {
    AudioFileWriter writer(path, sampleRate, channels, format);
    writer.write(interleaved, frames);
    writer.close();
}

}  // namespace quillmere::media
