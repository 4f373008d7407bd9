#include "Sonwright/Shared/AudioConverter.hpp"

#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Sonwright/support/LogCapture.hpp"
#include "Sonwright/support/Signals.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

namespace fs = std::filesystem;
using namespace sonwright;
using sonwright::testing::tone;
using sonwright::testing::toneError;

namespace {

PcmBuffer planar(double rate, const std::vector<std::vector<float>>& channels) {
    PcmBuffer buffer(AudioFormat::standard(rate, static_cast<int>(channels.size())), channels[0].size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        for (std::size_t i = 0; i < channels[c].size(); ++i) buffer.sample(static_cast<int>(c), i) = channels[c][i];
    }
    buffer.setFrameLength(channels[0].size());
    return buffer;
}

TEST(AudioConverter, ArraysAtTheTargetRateOrEmptyPassUnchanged) {
    AudioConverter converter;
    EXPECT_EQ(converter.targetFormat(), AudioFormat::standard(16000));
    EXPECT_TRUE(converter.resample({}, 48000).empty());
    auto samples = tone(300, 16000, 1000);
    EXPECT_EQ(converter.resample(samples, 16000), samples);
}

TEST(AudioConverter, ResampledToneMatchesTheAnalyticTone) {
    AudioConverter converter;
    for (double rate : {48000.0, 44100.0, 8000.0, 22050.0}) {
        auto input = tone(440, rate, static_cast<std::size_t>(rate));  // one second
        auto out = converter.resample(input, rate);
        EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0) << rate;
        EXPECT_LT(toneError(out, 440, 16000, 0.5f, 200), 2e-3) << rate;
    }
}

TEST(AudioConverter, BuffersInTheTargetFormatAreCopied) {
    AudioConverter converter;
    auto samples = tone(100, 16000, 512);
    EXPECT_EQ(converter.resampleBuffer(planar(16000, {samples})), samples);
    PcmBuffer empty(AudioFormat::standard(16000), 16);
    EXPECT_TRUE(converter.resampleBuffer(empty).empty());
}

TEST(AudioConverter, ManyChannelsTakeTheLinearPath) {
    AudioConverter converter;
    // Six channels at 48 kHz: output i is the channel mean at input position 3i.
    std::vector<std::vector<float>> six(6, std::vector<float>(48000));
    for (int c = 0; c < 6; ++c) {
        for (std::size_t i = 0; i < 48000; ++i)
            six[static_cast<std::size_t>(c)][i] = static_cast<float>(c + 1) * 0.01f * static_cast<float>(i % 7);
    }
    auto out = converter.resampleBuffer(planar(48000, six));
    ASSERT_EQ(out.size(), 16000u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (int c = 0; c < 6; ++c) sum += six[static_cast<std::size_t>(c)][3 * i];
        ASSERT_FLOAT_EQ(out[i], (1.0f / 6.0f) * sum) << i;
    }
    // Three channels at 8 kHz up to 16 kHz: twice as many samples, the last one is the last input mean.
    std::vector<std::vector<float>> three = {{0.1f, 0.2f, 0.3f}, {0.3f, 0.4f, 0.5f}, {0.2f, 0.0f, 0.4f}};
    auto up = converter.resampleBuffer(planar(8000, three));
    ASSERT_EQ(up.size(), 6u);
    EXPECT_FLOAT_EQ(up.back(), (1.0f / 3.0f) * (0.3f + 0.5f + 0.4f));
    EXPECT_FLOAT_EQ(up[1], 0.5f * ((1.0f / 3.0f) * 0.6f) + 0.5f * ((1.0f / 3.0f) * 0.6f));
}

TEST(AudioConverter, StereoIsMixedAndResampled) {
    AudioConverter converter;
    auto left = tone(440, 44100, 44100);
    std::vector<float> right(left.size(), 0.0f);
    auto out = converter.resampleBuffer(planar(44100, {left, right}));
    EXPECT_NEAR(static_cast<double>(out.size()), std::ceil(16000.0 / 44100.0 * 44100), 1.0);
    EXPECT_LT(toneError(out, 440, 16000, 0.25f, 200), 2e-3);  // the mean of the tone and silence
}

TEST(AudioConverter, FilesOfAnyRateBecomeMono16k) {
    quillmere::testing::TempDir dir;
    AudioConverter converter;
    // 16 kHz stereo: only mixed down, never resampled.
    auto l = tone(200, 16000, 20000), r = tone(300, 16000, 20000);
    std::vector<float> interleaved(40000);
    for (std::size_t i = 0; i < 20000; ++i) {
        interleaved[2 * i] = l[i];
        interleaved[2 * i + 1] = r[i];
    }
    quillmere::media::writeAudioFile(dir / "a.wav", interleaved.data(), 20000, 16000, 2,
                                     quillmere::media::AudioFileFormat::wavFloat32);
    auto mono = converter.resampleAudioFile(dir / "a.wav");
    ASSERT_EQ(mono.size(), 20000u);
    for (std::size_t i = 0; i < mono.size(); ++i) ASSERT_FLOAT_EQ(mono[i], 0.5f * (l[i] + r[i]));

    auto t48 = tone(440, 48000, 96000);
    quillmere::media::writeAudioFile(dir / "b.flac", t48.data(), t48.size(), 48000, 1,
                                     quillmere::media::AudioFileFormat::flacPcm16);
    auto from48 = converter.resampleAudioFile(dir / "b.flac");
    EXPECT_NEAR(static_cast<double>(from48.size()), 32000.0, 1.0);
    EXPECT_LT(toneError(from48, 440, 16000, 0.5f, 200), 2e-3);

    EXPECT_THROW(converter.resampleAudioFile(dir / "missing.wav"), quillmere::media::MediaError);
}

TEST(AudioConverter, DebugLineReportsTheRatio) {
    sonwright::testing::LogCapture logs;
    AudioConverter converter(std::nullopt, true);
    converter.resample(tone(440, 32000, 3200), 32000);
    auto debug = logs.messages(AppLogger::Level::debug);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("Audio conversion: 3200 samples → 1600 samples, ratio: 0.5", 0), 0u) << debug[0];
}

TEST(AudioConverter, ErrorTexts) {
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-12731).what(),
                 "Failed to copy samples from CMSampleBuffer (status: -12731)");
    EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
}

std::int16_t sampleAt(const std::vector<std::uint8_t>& wav, std::size_t index) {
    std::int16_t v;
    std::memcpy(&v, wav.data() + 44 + 2 * index, 2);
    return v;
}

std::uint32_t u32At(const std::vector<std::uint8_t>& wav, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + offset, 4);
    return v;
}

TEST(AudioWAV, HeaderAndQuantization) {
    auto empty = AudioWAV::data({}, 16000, true);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
    EXPECT_EQ(u32At(empty, 4), 36u);
    EXPECT_EQ(u32At(empty, 24), 16000u);
    EXPECT_EQ(u32At(empty, 28), 32000u);
    EXPECT_EQ(u32At(empty, 40), 0u);

    struct Case {
        std::vector<float> in;
        bool normalize;
        std::vector<std::int16_t> out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{0.25f, -0.5f}, true, {16383, -32767}},
        {{0.25f, -0.5f}, false, {8191, -16383}},
        {{1.0f, -1.0f, 0.5f}, false, {32767, -32767, 16383}},
        {{2.0f, -3.0f, nan}, false, {32767, -32767, 32767}},
        {{0.0f, 0.0f}, true, {0, 0}},
    };
    for (const auto& c : cases) {
        auto wav = AudioWAV::data(c.in, 24000.5, c.normalize);
        ASSERT_EQ(wav.size(), 44 + 2 * c.in.size());
        EXPECT_EQ(u32At(wav, 24), 24000u);
        EXPECT_EQ(u32At(wav, 28), 48001u);
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(sampleAt(wav, i), c.out[i]) << i;
    }

    // Rates a header cannot hold are clamped into its 32-bit fields instead of wrapping.
    for (const auto& [rate, expected] :
         {std::pair{-8000.0, 0u}, std::pair{double(nan), 0u}, std::pair{1e12, 0xFFFFFFFFu}}) {
        auto odd = AudioWAV::data({0.5f}, rate, false);
        ASSERT_EQ(odd.size(), 46u);
        EXPECT_EQ(u32At(odd, 24), expected) << rate;
        EXPECT_EQ(u32At(odd, 40), 2u);
    }

    // The image is a WAV file other readers accept.
    quillmere::testing::TempDir dir;
    auto wav = AudioWAV::data(tone(440, 16000, 1600), 16000, false);
    std::ofstream(dir / "x.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    auto reader = quillmere::media::AudioFileReader::open(dir / "x.wav");
    EXPECT_EQ(reader->info().frames, 1600);
    EXPECT_EQ(reader->info().sampleRate, 16000);
}

}  // namespace

namespace {

const fs::path kFixtures = fs::path(QUILLMERE_SONWRIGHT_FIXTURES);

// A 16-bit mono WAV as a recorder leaves it when the process dies before it can go back and
// write the sizes: both size fields hold `sizeField`.
void writeUnfinishedWav(const fs::path& path, const std::vector<float>& samples, std::uint32_t sizeField) {
    std::vector<std::uint8_t> image = AudioWAV::data(samples, 16000, false);
    for (std::size_t at : {std::size_t{4}, std::size_t{40}}) std::memcpy(image.data() + at, &sizeField, 4);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

}  // namespace

// The containers' own length estimates are 3.5 s and 4.9 s: two seconds of noise followed by
// eight of silence, coded at a variable bitrate with no length table.
TEST(AudioConverter, VariableBitrateFilesAreReadToTheirEnd) {
    AudioConverter converter;
    for (const char* name : {"noise-then-silence-10s-vbr.mp3", "noise-then-silence-10s-vbr.aac"}) {
        SCOPED_TRACE(name);
        const auto samples = converter.resampleAudioFile(kFixtures / name);
        // AAC keeps its encoder's priming (about 0.1 s) in front of the audio.
        EXPECT_NEAR(static_cast<double>(samples.size()) / 16000.0, 10.0, 0.15);
    }
}

TEST(AudioConverter, WavWhoseSizesWereNeverWrittenReadsToItsLastSample) {
    quillmere::testing::TempDir dir;
    AudioConverter converter;
    const auto signal = tone(440, 16000, 48000, 0.5f);
    for (std::uint32_t sizeField : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(sizeField);
        writeUnfinishedWav(dir / "cut.wav", signal, sizeField);
        const auto samples = converter.resampleAudioFile(dir / "cut.wav");
        ASSERT_EQ(samples.size(), signal.size());
        EXPECT_NEAR(samples.back(), signal.back(), 1e-4);
        EXPECT_NEAR(samples[1000], signal[1000], 1e-4);
    }
}
