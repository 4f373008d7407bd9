#include "Sonwright/Shared/AudioSampleSource.hpp"

#include "Platform/Media/AudioFileWriter.hpp"
#include "Sonwright/support/Signals.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <regex>

namespace fs = std::filesystem;
using namespace sonwright;

namespace {

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

void checkWindows(const AudioSampleSource& source) {
    struct Case {
        std::ptrdiff_t offset, count;
        std::vector<float> expected;  // the 10-slot destination afterwards (-1 = untouched)
    };
    const Case cases[] = {
        {-5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {95, 10, {95, 96, 97, 98, 99, -1, -1, -1, -1, -1}},
        {100, 10, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {3, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {3, -2, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        std::vector<float> destination(10, -1.0f);
        source.copySamples(destination.data(), c.offset, c.count);
        EXPECT_EQ(destination, c.expected) << "offset " << c.offset << " count " << c.count;
    }
}

TEST(AudioSampleSource, ArrayAndDiskBackedSourcesCopyWindowsAlike) {
    ArrayAudioSampleSource array(ramp(100));
    EXPECT_EQ(array.sampleCount(), 100);
    checkWindows(array);

    quillmere::testing::TempDir dir;
    auto samples = ramp(100);
    std::ofstream(dir / "s.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    DiskBackedAudioSampleSource disk(dir / "s.raw");
    EXPECT_EQ(disk.sampleCount(), 100);
    checkWindows(disk);

    ArrayAudioSampleSource empty({});
    std::vector<float> destination(3, -1.0f);
    empty.copySamples(destination.data(), 0, 3);
    EXPECT_EQ(destination, std::vector<float>(3, -1.0f));
}

TEST(AudioSourceFactory, StereoFileBecomesMonoSourceAtTargetRate) {
    quillmere::testing::TempDir dir;
    const std::size_t frames = 48000 * 2;
    auto left = sonwright::testing::tone(440, 48000, frames, 0.6f);
    std::vector<float> interleaved(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = left[i];
    }
    quillmere::media::writeAudioFile(dir / "call.wav", interleaved.data(), frames, 48000, 2,
                                     quillmere::media::AudioFileFormat::wavFloat32);
    auto result = AudioSourceFactory().makeDiskBackedSource(dir / "call.wav", 16000);
    const auto& source = result.source;
    EXPECT_GE(result.loadDuration, 0.0);
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 32000.0, 1.0);
    EXPECT_EQ(fs::file_size(source.fileURL()), static_cast<std::uintmax_t>(4 * source.sampleCount()));
    EXPECT_TRUE(std::regex_match(
        source.fileURL().filename().string(),
        std::regex("sonwright-streaming-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.raw")));
    std::vector<float> window(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(window.data(), 0, source.sampleCount());
    EXPECT_LT(sonwright::testing::toneError(window, 440, 16000, 0.6f, 300), 2e-3);

    source.cleanup();
    EXPECT_FALSE(fs::exists(source.fileURL()));
}

TEST(AudioSourceFactory, FailuresNameTheirCauseAndLeaveNoTemporaryFile) {
    quillmere::testing::TempDir dir;
    std::ofstream(dir / "broken.wav") << "not audio";
    fs::create_directories(dir / "tmp");
    quillmere::testing::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    try {
        AudioSourceFactory().makeDiskBackedSource(dir / "broken.wav", 16000);
        FAIL();
    } catch (const AudioSourceError& e) {
        EXPECT_EQ(e.message().rfind("Streaming audio source creation failed: ", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Processing failed: ", 0), 0u);
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // A readable file but a rate no converter can reach.
    const std::vector<float> second(8000, 0.25f);
    quillmere::media::writeAudioFile(dir / "ok.wav", second.data(), 8000, 8000, 1,
                                     quillmere::media::AudioFileFormat::wavFloat32);
    try {
        AudioSourceFactory().makeDiskBackedSource(dir / "ok.wav", 0);
        FAIL();
    } catch (const AudioSourceError& e) {
        EXPECT_EQ(e.message(),
                  "Unsupported audio format <8000 Hz, 1 ch, Float32, interleaved>; failed to create converter");
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
