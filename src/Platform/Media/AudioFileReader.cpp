#include "Platform/Media/AudioFileReader.hpp"

#include <sndfile.h>

#include <system_error>

namespace quillmere::media {

namespace {

class SndfileReader final : public AudioFileReader {
public:
    SndfileReader(SNDFILE* file, const SF_INFO& sfinfo) : file_(file) {
        info_.sampleRate = sfinfo.samplerate;
        info_.channels = sfinfo.channels;
        info_.frames = sfinfo.frames;
    }
    ~SndfileReader() override { sf_close(file_); }

    const AudioFileInfo& info() const override { return info_; }

    std::size_t read(float* interleaved, std::size_t frames) override {
        sf_count_t got = sf_readf_float(file_, interleaved, static_cast<sf_count_t>(frames));
        if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
            throw MediaError(MediaError::Kind::readFailed, sf_strerror(file_));
        }
        return static_cast<std::size_t>(got);
    }

private:
    SNDFILE* file_;
    AudioFileInfo info_;
};

}  // namespace

std::unique_ptr<AudioFileReader> AudioFileReader::openWithSndfile(const std::filesystem::path& path) {
    SF_INFO sfinfo{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sfinfo);
    if (!file) return nullptr;
    // Unusual subtypes and sizes go to FFmpeg; libsndfile reports them anyway.
    if (sfinfo.channels <= 0 || sfinfo.samplerate <= 0) {
        sf_close(file);
        return nullptr;
    }
    return std::make_unique<SndfileReader>(file, sfinfo);
}

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw MediaError(MediaError::Kind::cannotOpen, "The file " + path.string() + " couldn't be opened.");
    }
    // FFmpeg first: it decodes every stream to its end, where libsndfile stops at the length
    // the header states (a recording cut off before its sizes were written reads as empty,
    // a variable-bitrate MP3 as its estimated length). libsndfile takes what FFmpeg cannot open.
    try {
        return openWithFFmpeg(path);
    } catch (const MediaError&) {
        if (auto reader = openWithSndfile(path)) return reader;
        throw;
    }
}

}  // namespace quillmere::media
