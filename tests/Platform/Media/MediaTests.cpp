#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Platform/Media/Resampler.hpp"

#include "support/TempDirFixture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

namespace fs = std::filesystem;
using namespace quillmere::media;
using quillmere::testing::TempDir;

namespace {

// Interleaved stereo: a tone on the left, its negative on the right.
std::vector<float> stereoTone(double rate, double frequency, std::size_t frames, float amplitude = 0.5f) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate));
        out[2 * i] = v;
        out[2 * i + 1] = -v;
    }
    return out;
}

std::vector<float> readAll(AudioFileReader& reader) {
    std::vector<float> out;
    std::vector<float> chunk(4096 * static_cast<std::size_t>(reader.info().channels));
    while (std::size_t n = reader.read(chunk.data(), 4096)) {
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n * reader.info().channels));
    }
    return out;
}

// A Matroska file holding 16-bit PCM: a container libsndfile does not read.
void writeMatroska(const fs::path& path, const std::vector<float>& interleaved, int rate, int channels) {
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "matroska", path.c_str()), 0);
    AVStream* stream = avformat_new_stream(out, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    stream->codecpar->sample_rate = rate;
    av_channel_layout_default(&stream->codecpar->ch_layout, channels);
    stream->codecpar->bits_per_coded_sample = 16;
    stream->codecpar->block_align = 2 * channels;
    stream->time_base = AVRational{1, rate};
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    const std::size_t perPacket = 1024;
    for (std::size_t start = 0; start < frames; start += perPacket) {
        std::size_t n = std::min(perPacket, frames - start);
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, static_cast<int>(n * channels * 2));
        auto* pcm = reinterpret_cast<int16_t*>(packet->data);
        for (std::size_t i = 0; i < n * channels; ++i) {
            pcm[i] = static_cast<int16_t>(std::lround(interleaved[start * channels + i] * 32767.0f));
        }
        packet->pts = packet->dts = av_rescale_q(static_cast<int64_t>(start), AVRational{1, rate}, stream->time_base);
        packet->duration = av_rescale_q(static_cast<int64_t>(n), AVRational{1, rate}, stream->time_base);
        packet->stream_index = stream->index;
        ASSERT_GE(av_interleaved_write_frame(out, packet), 0);
        av_packet_free(&packet);
    }
    av_write_trailer(out);
    avio_closep(&out->pb);
    avformat_free_context(out);
}

// An ADTS AAC stream of a tone: a format libsndfile does not read, whose frames each carry
// their own channel configuration, so two such files joined change it midway.
void writeAdts(const fs::path& path, int rate, int channels, int frames) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->sample_rate = rate;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = 64000;
    av_channel_layout_default(&encoder->ch_layout, channels);
    encoder->time_base = AVRational{1, rate};
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "adts", path.c_str()), 0);
    ASSERT_GE(avcodec_open2(encoder, codec, nullptr), 0);
    AVStream* stream = avformat_new_stream(out, nullptr);
    avcodec_parameters_from_context(stream->codecpar, encoder);
    stream->time_base = encoder->time_base;
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(encoder, packet) == 0) {
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            av_interleaved_write_frame(out, packet);
        }
    };
    for (int start = 0; start < frames; start += encoder->frame_size) {
        AVFrame* frame = av_frame_alloc();
        frame->nb_samples = encoder->frame_size;
        frame->format = encoder->sample_fmt;
        frame->sample_rate = rate;
        av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        av_frame_get_buffer(frame, 0);
        for (int c = 0; c < channels; ++c) {
            auto* plane = reinterpret_cast<float*>(frame->data[c]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                plane[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (start + i) / rate));
            }
        }
        frame->pts = start;
        avcodec_send_frame(encoder, frame);
        av_frame_free(&frame);
        drain();
    }
    avcodec_send_frame(encoder, nullptr);
    drain();
    av_write_trailer(out);
    av_packet_free(&packet);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avcodec_free_context(&encoder);
}

TEST(AudioFiles, WavAndFlacRoundTrip) {
    TempDir dir;
    auto tone = stereoTone(44100, 440, 10000);
    struct Case {
        const char* name;
        AudioFileFormat format;
        float tolerance;
    };
    for (const Case& c :
         {Case{"a.wav", AudioFileFormat::wavFloat32, 0.0f}, Case{"a.flac", AudioFileFormat::flacPcm16, 1e-4f},
          Case{"b.wav", AudioFileFormat::wavPcm16, 1e-4f}}) {
        writeAudioFile(dir / c.name, tone.data(), 10000, 44100, 2, c.format);
        auto reader = AudioFileReader::open(dir / c.name);
        EXPECT_EQ(reader->info().sampleRate, 44100);
        EXPECT_EQ(reader->info().channels, 2);
        EXPECT_EQ(reader->info().frames, 10000);
        auto back = readAll(*reader);
        ASSERT_EQ(back.size(), tone.size()) << c.name;
        for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(back[i], tone[i], c.tolerance) << c.name << " " << i;
    }
}

TEST(AudioFiles, OtherContainersDecodeThroughFFmpeg) {
    TempDir dir;
    auto tone = stereoTone(48000, 1000, 48000);
    writeMatroska(dir / "call.mkv", tone, 48000, 2);
    auto reader = AudioFileReader::open(dir / "call.mkv");
    EXPECT_EQ(reader->info().sampleRate, 48000);
    EXPECT_EQ(reader->info().channels, 2);
    auto back = readAll(*reader);
    ASSERT_EQ(back.size(), tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(back[i], tone[i], 1e-4f) << i;
}

TEST(AudioFiles, StreamThatDropsToFewerChannelsMidwayIsReadWhole) {
    TempDir dir;
    writeAdts(dir / "stereo.aac", 16000, 2, 16000);
    writeAdts(dir / "mono.aac", 16000, 1, 16000);
    {
        std::ofstream joined(dir / "joined.aac", std::ios::binary);
        for (const char* part : {"stereo.aac", "mono.aac"})
            joined << std::ifstream(dir / part, std::ios::binary).rdbuf();
    }
    auto reader = AudioFileReader::open(dir / "joined.aac");
    EXPECT_EQ(reader->info().channels, 2);
    auto back = readAll(*reader);
    // Both halves arrive as stereo frames; the mono half is not read from a plane it lacks.
    EXPECT_GT(back.size() / 2, 30000u);
    float loudest = 0;
    for (std::size_t i = back.size() * 3 / 4; i < back.size(); ++i) loudest = std::max(loudest, std::fabs(back[i]));
    EXPECT_GT(loudest, 0.1f);
}

TEST(AudioFiles, UnreadableInputsThrow) {
    TempDir dir;
    std::ofstream(dir / "text.wav") << "this is not audio at all";
    fs::create_directories(dir / "folder");
    for (const auto& path : {dir / "missing.wav", dir / "text.wav", dir / "folder"}) {
        EXPECT_THROW(AudioFileReader::open(path), MediaError) << path;
    }
}

TEST(Resampler, MatchesAnalyticToneAndKeepsItsTail) {
    const double in = 48000, out = 16000, f = 440;
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * f * i / in));
    auto resampled = Resampler::convert(tone.data(), tone.size(), in, out, 1);
    EXPECT_NEAR(static_cast<double>(resampled.size()), 16000.0, 1.0);
    double worst = 0;
    // Away from the edges, where the filter sees signal on both sides.
    for (std::size_t i = 200; i + 200 < resampled.size(); ++i) {
        double expected = 0.8 * std::sin(2 * std::numbers::pi * f * i / out);
        worst = std::max(worst, std::abs(resampled[i] - expected));
    }
    EXPECT_LT(worst, 1e-3);

    // Streaming in small pieces gives the same samples as one call.
    Resampler streaming(in, out, 1);
    std::vector<float> pieces;
    for (std::size_t start = 0; start < tone.size(); start += 1000) {
        streaming.process(tone.data() + start, std::min<std::size_t>(1000, tone.size() - start), pieces);
    }
    streaming.finish(pieces);
    ASSERT_EQ(pieces.size(), resampled.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) ASSERT_NEAR(pieces[i], resampled[i], 1e-6f);
    EXPECT_THROW(Resampler(0, 16000, 1), MediaError);
}

}  // namespace
