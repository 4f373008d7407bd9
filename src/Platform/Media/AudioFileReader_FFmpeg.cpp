#include "Platform/Media/AudioFileReader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillmere::media {

namespace {

std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

class FFmpegReader final : public AudioFileReader {
public:
    explicit FFmpegReader(const std::filesystem::path& path) {
        av_log_set_level(AV_LOG_ERROR);
        int rc = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
        if (rc < 0)
            fail(MediaError::Kind::cannotOpen, "The file " + path.string() + " couldn't be opened: " + errorText(rc));
        rc = avformat_find_stream_info(format_, nullptr);
        if (rc < 0) fail(MediaError::Kind::unsupportedFormat, "No stream information: " + errorText(rc));
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0 || !codec) fail(MediaError::Kind::noAudio, "The file " + path.string() + " has no audio");
        decoder_ = avcodec_alloc_context3(codec);
        if (!decoder_) fail(MediaError::Kind::unsupportedFormat, "Cannot allocate a decoder");
        avcodec_parameters_to_context(decoder_, format_->streams[stream_]->codecpar);
        rc = avcodec_open2(decoder_, codec, nullptr);
        if (rc < 0) fail(MediaError::Kind::unsupportedFormat, "Cannot open the decoder: " + errorText(rc));
        if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoder_->ch_layout.nb_channels == 0) {
            int n = decoder_->ch_layout.nb_channels > 0 ? decoder_->ch_layout.nb_channels : 1;
            av_channel_layout_uninit(&decoder_->ch_layout);
            av_channel_layout_default(&decoder_->ch_layout, n);
        }
        info_.sampleRate = decoder_->sample_rate;
        info_.channels = decoder_->ch_layout.nb_channels;
        if (info_.sampleRate <= 0 || info_.channels <= 0)
            fail(MediaError::Kind::unsupportedFormat, "Unsupported audio format");
        const AVStream* s = format_->streams[stream_];
        if (s->duration > 0 && s->time_base.den > 0) {
            info_.frames = av_rescale_q(s->duration, s->time_base, AVRational{1, static_cast<int>(info_.sampleRate)});
        } else if (format_->duration > 0) {
            info_.frames = av_rescale(format_->duration, static_cast<int64_t>(info_.sampleRate), AV_TIME_BASE);
        }
        if (av_channel_layout_copy(&outLayout_, &decoder_->ch_layout) < 0 ||
            !configureConverter(decoder_->ch_layout, decoder_->sample_fmt, decoder_->sample_rate)) {
            fail(MediaError::Kind::unsupportedFormat, "Cannot convert samples");
        }
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) fail(MediaError::Kind::unsupportedFormat, "Out of memory");
    }

    ~FFmpegReader() override { release(); }

    const AudioFileInfo& info() const override { return info_; }

    std::size_t read(float* interleaved, std::size_t frames) override {
        const std::size_t channels = static_cast<std::size_t>(info_.channels);
        std::size_t delivered = 0;
        while (delivered < frames) {
            const std::size_t available = (pending_.size() / channels) - pendingOffset_;
            if (available > 0) {
                std::size_t n = std::min(available, frames - delivered);
                std::memcpy(interleaved + delivered * channels, pending_.data() + pendingOffset_ * channels,
                            n * channels * sizeof(float));
                pendingOffset_ += n;
                delivered += n;
                continue;
            }
            if (!decodeMore()) break;
        }
        return delivered;
    }

private:
    [[noreturn]] void fail(MediaError::Kind kind, const std::string& message) {
        release();
        throw MediaError(kind, message);
    }

    // Converts from the given input to the file's announced layout and rate as floats.
    bool configureConverter(AVChannelLayout& layout, int format, int rate) {
        swr_free(&swr_);
        int rc = swr_alloc_set_opts2(&swr_, &outLayout_, AV_SAMPLE_FMT_FLT, static_cast<int>(info_.sampleRate), &layout,
                                     static_cast<AVSampleFormat>(format), rate, 0, nullptr);
        if (rc < 0 || !swr_ || swr_init(swr_) < 0) return false;
        inChannels_ = layout.nb_channels;
        inFormat_ = format;
        inRate_ = rate;
        return true;
    }

    void release() {
        av_channel_layout_uninit(&outLayout_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        swr_free(&swr_);
        avcodec_free_context(&decoder_);
        avformat_close_input(&format_);
    }

    // Fills `pending_` with the next decoded frames; false at the end of the stream.
    bool decodeMore() {
        pending_.clear();
        pendingOffset_ = 0;
        while (true) {
            int rc = avcodec_receive_frame(decoder_, frame_);
            if (rc == 0) {
                appendFrame();
                av_frame_unref(frame_);
                if (!pending_.empty()) return true;
                continue;
            }
            if (rc == AVERROR_EOF) return false;
            if (rc != AVERROR(EAGAIN))
                throw MediaError(MediaError::Kind::readFailed, "Decoding failed: " + errorText(rc));
            if (flushed_) return false;
            rc = av_read_frame(format_, packet_);
            if (rc == AVERROR_EOF) {
                avcodec_send_packet(decoder_, nullptr);
                flushed_ = true;
                continue;
            }
            if (rc < 0) throw MediaError(MediaError::Kind::readFailed, "Reading failed: " + errorText(rc));
            if (packet_->stream_index == stream_) {
                rc = avcodec_send_packet(decoder_, packet_);
                // A damaged packet is skipped rather than ending the whole file.
                (void)rc;
            }
            av_packet_unref(packet_);
        }
    }

    void appendFrame() {
        const int channels = info_.channels;
        // A stream may change its channel count, sample format or rate midway; the converter
        // must then read the frame as it is, or it would read planes the frame does not have.
        if (frame_->ch_layout.nb_channels != inChannels_ || frame_->format != inFormat_ ||
            frame_->sample_rate != inRate_) {
            if (frame_->ch_layout.nb_channels <= 0 || frame_->sample_rate <= 0 ||
                !configureConverter(frame_->ch_layout, frame_->format, frame_->sample_rate)) {
                throw MediaError(MediaError::Kind::readFailed,
                                 "The audio format changed to one that cannot be converted");
            }
        }
        const int outCount = swr_get_out_samples(swr_, frame_->nb_samples);
        if (outCount <= 0) return;
        std::vector<float> out(static_cast<std::size_t>(outCount) * static_cast<std::size_t>(channels));
        auto* outPtr = reinterpret_cast<uint8_t*>(out.data());
        int converted = swr_convert(swr_, &outPtr, outCount, const_cast<const uint8_t**>(frame_->extended_data),
                                    frame_->nb_samples);
        if (converted < 0) throw MediaError(MediaError::Kind::readFailed, "Sample conversion failed");
        out.resize(static_cast<std::size_t>(converted) * static_cast<std::size_t>(channels));
        pending_.insert(pending_.end(), out.begin(), out.end());
    }

    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    bool flushed_ = false;
    AudioFileInfo info_;
    std::vector<float> pending_;
    std::size_t pendingOffset_ = 0;
    AVChannelLayout outLayout_{};
    int inChannels_ = 0;
    int inFormat_ = -1;
    int inRate_ = 0;
};

}  // namespace

std::unique_ptr<AudioFileReader> AudioFileReader::openWithFFmpeg(const std::filesystem::path& path) {
    return std::make_unique<FFmpegReader>(path);
}

}  // namespace quillmere::media
