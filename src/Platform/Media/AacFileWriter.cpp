#include "Platform/Media/AacFileWriter.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <string>
#include <vector>

namespace quillmere::media {

namespace {

std::string describe(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw MediaError(MediaError::Kind::writeFailed, what + ": " + describe(error));
}

}  // namespace

struct AacFileWriter::State {
    std::filesystem::path path;
    Settings settings;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool headerWritten = false;
    bool closed = false;
    std::vector<float> pending;  // interleaved frames waiting for a whole encoder frame
    std::int64_t nextPts = 0;

    ~State() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // Sends one frame (or the end, for null) and writes every packet the encoder has ready.
    void encode(AVFrame* input) {
        int result = avcodec_send_frame(codec, input);
        if (result < 0) fail("AAC encoding failed", result);
        for (;;) {
            result = avcodec_receive_packet(codec, packet);
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            if (result < 0) fail("AAC encoding failed", result);
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            result = av_interleaved_write_frame(format, packet);
            if (result < 0) fail("Could not write " + path.string(), result);
        }
    }

    // Encodes `count` interleaved frames (at most one encoder frame) through the planar frame.
    void encodeFrames(const float* interleaved, std::size_t count) {
        const auto channels = static_cast<std::size_t>(settings.channels);
        if (int result = av_frame_make_writable(frame); result < 0) fail("AAC encoding failed", result);
        frame->nb_samples = static_cast<int>(count);
        for (std::size_t c = 0; c < channels; ++c) {
            auto* plane = reinterpret_cast<float*>(frame->data[c]);
            for (std::size_t i = 0; i < count; ++i) plane[i] = interleaved[i * channels + c];
        }
        frame->pts = nextPts;
        nextPts += static_cast<std::int64_t>(count);
        encode(frame);
    }
};

AacFileWriter::AacFileWriter(const std::filesystem::path& path, Settings settings) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.path = path;
    s.settings = settings;
    if (settings.sampleRate <= 0 || settings.channels <= 0 || settings.channels > 8 || settings.bitRate <= 0) {
        throw MediaError(MediaError::Kind::unsupportedFormat, "Unsupported AAC settings");
    }
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder) throw MediaError(MediaError::Kind::unsupportedFormat, "No AAC encoder available");
    if (int result = avformat_alloc_output_context2(&s.format, nullptr, "ipod", path.c_str()); result < 0) {
        fail("Could not create " + path.string(), result);
    }
    s.stream = avformat_new_stream(s.format, nullptr);
    s.codec = avcodec_alloc_context3(encoder);
    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.stream || !s.codec || !s.frame || !s.packet) fail("AAC encoding failed", AVERROR(ENOMEM));
    s.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.codec->sample_rate = settings.sampleRate;
    av_channel_layout_default(&s.codec->ch_layout, settings.channels);
    // A constant bit rate: the rate as both target and bounds.
    s.codec->bit_rate = settings.bitRate;
    s.codec->rc_max_rate = settings.bitRate;
    s.codec->rc_min_rate = settings.bitRate;
    s.codec->time_base = AVRational{1, settings.sampleRate};
    if (s.format->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int result = avcodec_open2(s.codec, encoder, nullptr); result < 0) fail("AAC encoder refused", result);
    if (int result = avcodec_parameters_from_context(s.stream->codecpar, s.codec); result < 0) {
        fail("AAC encoding failed", result);
    }
    s.stream->time_base = s.codec->time_base;
    s.frame->format = s.codec->sample_fmt;
    s.frame->sample_rate = s.codec->sample_rate;
    if (int result = av_channel_layout_copy(&s.frame->ch_layout, &s.codec->ch_layout); result < 0) {
        fail("AAC encoding failed", result);
    }
    s.frame->nb_samples = s.codec->frame_size > 0 ? s.codec->frame_size : 1024;
    if (int result = av_frame_get_buffer(s.frame, 0); result < 0) fail("AAC encoding failed", result);
    if (int result = avio_open(&s.format->pb, path.c_str(), AVIO_FLAG_WRITE); result < 0) {
        fail("Could not create " + path.string(), result);
    }
    if (int result = avformat_write_header(s.format, nullptr); result < 0) {
        fail("Could not write " + path.string(), result);
    }
    s.headerWritten = true;
}

AacFileWriter::~AacFileWriter() = default;

void AacFileWriter::write(const float* interleaved, std::size_t frames) {
    State& s = *state_;
    if (s.closed) throw MediaError(MediaError::Kind::writeFailed, "Could not write " + s.path.string() + ": closed");
    const auto channels = static_cast<std::size_t>(s.settings.channels);
    const auto frameSize = static_cast<std::size_t>(s.codec->frame_size > 0 ? s.codec->frame_size : 1024);
    // First complete the frame left over from the last call, then encode straight from the input.
    if (!s.pending.empty()) {
        const std::size_t take = std::min(frames, frameSize - s.pending.size() / channels);
        s.pending.insert(s.pending.end(), interleaved, interleaved + take * channels);
        interleaved += take * channels;
        frames -= take;
        if (s.pending.size() < frameSize * channels) return;
        s.encodeFrames(s.pending.data(), frameSize);
        s.pending.clear();
    }
    for (; frames >= frameSize; frames -= frameSize, interleaved += frameSize * channels) {
        s.encodeFrames(interleaved, frameSize);
    }
    s.pending.assign(interleaved, interleaved + frames * channels);
}

void AacFileWriter::close() {
    State& s = *state_;
    if (s.closed) return;
    s.closed = true;
    const auto channels = static_cast<std::size_t>(s.settings.channels);
    if (!s.pending.empty()) s.encodeFrames(s.pending.data(), s.pending.size() / channels);
    s.encode(nullptr);
    if (int result = av_write_trailer(s.format); result < 0) fail("Could not finish " + s.path.string(), result);
    if (int result = avio_closep(&s.format->pb); result < 0) fail("Could not finish " + s.path.string(), result);
}

}  // namespace quillmere::media
