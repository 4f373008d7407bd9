#include "Audio/AudioExporter.hpp"

#include "Audio/AudioSignal.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quillmere {
namespace {

using testing::TempDir;

std::filesystem::path writeWav(const TempDir& dir, const std::string& name, const std::vector<float>& samples,
                               int rate = 16000) {
    const auto path = dir / name;
    media::writeAudioFile(path, samples.data(), samples.size(), rate, 1, media::AudioFileFormat::wavFloat32);
    return path;
}

// The decoded file as interleaved frames, with its format.
struct Decoded {
    media::AudioFileInfo info;
    std::vector<float> interleaved;
    std::vector<float> channel(int c, std::size_t from, std::size_t to) const {
        std::vector<float> out;
        for (std::size_t i = from; i < to; ++i) out.push_back(interleaved[i * info.channels + c]);
        return out;
    }
};
Decoded decode(const std::filesystem::path& path) {
    Decoded d;
    auto reader = media::AudioFileReader::open(path);
    d.info = reader->info();
    std::vector<float> block(4096 * static_cast<std::size_t>(d.info.channels));
    while (const std::size_t n = reader->read(block.data(), 4096)) {
        d.interleaved.insert(d.interleaved.end(), block.begin(),
                             block.begin() + static_cast<std::ptrdiff_t>(n * d.info.channels));
    }
    return d;
}

TEST(AudioExporter, StereoPutsTheMicrophoneLeftAndPadsTheShorterChannel) {
    TempDir dir;
    testing::CapturedLog log;
    // Longer than one 60-second pass, so the padding spans passes.
    const auto mic = writeWav(dir, "mic.wav", testing::sineWave(440, 0.5, 16000, 16000 * 75));
    const auto system = writeWav(dir, "system.wav", testing::sineWave(1000, 0.5, 16000, 16000 * 61));
    const auto output = dir / "out" / "meeting.m4a";
    AudioExporter::exportStereoM4A(mic, system, output, 64000, std::nullopt);

    const auto d = decode(output);
    EXPECT_EQ(d.info.channels, 2);
    EXPECT_EQ(d.info.sampleRate, 16000);
    const std::size_t frames = d.interleaved.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 16000.0 * 75, 2048);
    EXPECT_NEAR(testing::dominantFrequency(d.channel(0, 16000 * 70, 16000 * 71), 16000, 300, 1500), 440, 2);
    EXPECT_NEAR(testing::dominantFrequency(d.channel(1, 16000 * 30, 16000 * 31), 16000, 300, 1500), 1000, 2);
    EXPECT_LT(testing::rms(d.channel(1, 16000 * 63, 16000 * 74)), 0.001);
    EXPECT_NEAR(testing::rms(d.channel(0, 16000 * 63, 16000 * 74)), 0.354, 0.02);
    EXPECT_TRUE(log.anyContains("[AudioExporter] mic: 1200000 frames, system: 976000 frames, export: 1200000 frames, "
                                "sampleRate: 16000.0"));
    EXPECT_TRUE(log.anyContains("⏱️  [AudioExporter] exportStereoM4A DONE: "));
}

TEST(AudioExporter, DifferentSampleRatesAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    const auto mic = writeWav(dir, "mic.wav", std::vector<float>(480, 0.1f), 48000);
    const auto system = writeWav(dir, "system.wav", std::vector<float>(160, 0.1f), 16000);
    const auto output = dir / "folder" / "out.m4a";
    try {
        AudioExporter::exportStereoM4A(mic, system, output, 64000, std::nullopt);
        FAIL();
    } catch (const AudioExporterError& error) {
        EXPECT_EQ(error.kind(), AudioExporterError::Kind::sampleRateMismatch);
        EXPECT_STREQ(error.what(), "Mic and system audio have different sample rates");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "folder"));
}

TEST(AudioExporter, APositiveCapTrimsAndOtherCapsChangeNothing) {
    TempDir dir;
    testing::CapturedLog log;
    const auto wav = writeWav(dir, "mic.wav", testing::sineWave(440, 0.5, 16000, 16000 * 3));
    struct Case {
        std::optional<double> cap;
        double seconds;
    };
    for (const Case c : {Case{0.0, 3}, Case{-4.0, 3}, Case{10.0, 3}, Case{std::nullopt, 3}, Case{1.5, 1.5}}) {
        const auto output = dir / "mono.m4a";
        AudioExporter::exportMonoM4A(wav, output, 32000, c.cap);
        const auto d = decode(output);
        EXPECT_EQ(d.info.channels, 1);
        EXPECT_NEAR(static_cast<double>(d.interleaved.size()), 16000 * c.seconds, 2048);
    }
    EXPECT_EQ(log.matching("Clamping mono export").size(), 1u);
    EXPECT_TRUE(log.anyContains("[AudioExporter] Clamping mono export from 48000 to 24000 frames (1.5s) to trim "
                                "trailing silence"));
}

TEST(AudioExporter, InputsBeyondA32BitFrameCountAreRefused) {
    TempDir dir;
    // An RF64 file that says it holds five billion one-byte frames; sparse, so it costs no disk.
    std::vector<std::uint8_t> header;
    const auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) header.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const auto tag = [&](const char* t) { header.insert(header.end(), t, t + 4); };
    const std::uint64_t frames = 5'000'000'000;
    tag("RF64");
    put(0xFFFFFFFF, 4);
    tag("WAVE");
    tag("ds64");
    put(28, 4);
    put(frames + 72, 8);  // RIFF size
    put(frames, 8);       // data size
    put(frames, 8);       // sample count
    put(0, 4);
    tag("fmt ");
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(16000, 4);
    put(16000, 4);
    put(1, 2);
    put(8, 2);
    tag("data");
    put(0xFFFFFFFF, 4);
    const auto path = dir / "long.wav";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::filesystem::resize_file(path, header.size() + frames);
    try {
        AudioExporter::exportMonoM4A(path, dir / "long.m4a", 32000, std::nullopt);
        FAIL();
    } catch (const AudioExporterError& error) {
        EXPECT_EQ(error.kind(), AudioExporterError::Kind::inputTooLong);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "long.m4a"));
}

TEST(AudioExporter, TwoEmptyInputsStillMakeAFile) {
    TempDir dir;
    testing::CapturedLog log;
    const auto mic = writeWav(dir, "mic.wav", {});
    const auto system = writeWav(dir, "system.wav", {});
    AudioExporter::exportStereoM4A(mic, system, dir / "empty.m4a", 64000, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.m4a"));
    EXPECT_TRUE(log.anyContains("exportStereoM4A DONE"));
}

TEST(AudioExporter, FileNamesAreSafeShortAndStayInTheirFolder) {
    const Instant march5 = Instant::fromUnix(1741176000);  // 2025-03-05 12:00 UTC
    const std::string date = march5.localString("yyyy-MM-dd");
    EXPECT_EQ(AudioExporter::filename("  Q3: plan/review ", march5), "Q3- plan-review - " + date + ".m4a");
    EXPECT_EQ(AudioExporter::filename("say \"hi\"", march5), "say 'hi' - " + date + ".m4a");
    EXPECT_EQ(AudioExporter::filename(std::string(60, 'x'), march5), std::string(50, 'x') + " - " + date + ".m4a");
    EXPECT_EQ(AudioExporter::filename("", march5), " - " + date + ".m4a");
    const std::filesystem::path folder = "/tmp/recordings";
    EXPECT_EQ((folder / AudioExporter::filename("../../etc/passwd", march5)).parent_path(), folder);
}

TEST(AudioExporter, TheRecordingsFolderIsMadeForItsOwnerOnly) {
    TempDir dir;
    testing::ScopedEnv home("HOME", dir.path().string());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    const auto folder = AudioExporter::recordingsDirectory();
    EXPECT_EQ(folder, dir / "Documents" / "Quillmere" / "Recordings");
    for (const auto& path : {folder, folder.parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    std::filesystem::create_directories(dir / "config");
    std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    EXPECT_EQ(AudioExporter::recordingsDirectory(), dir / "Papers" / "Quillmere" / "Recordings");
}

}  // namespace
}  // namespace quillmere
