#include "Audio/ChannelAudioSource.hpp"
#include "Audio/ScopedTunables.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <numeric>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

std::vector<float> ramp(std::size_t n) {
    std::vector<float> samples(n);
    std::iota(samples.begin(), samples.end(), 1.0F);
    return samples;
}

std::vector<float> contents(const ChannelAudioSource& source) {
    const auto view = source.samples();
    return {view.begin(), view.end()};
}

// Spills go to the private folder under a temporary TMPDIR, so a test sees exactly what it left.
struct ChannelAudioTest : ::testing::Test {
    testing::TempDir temp;
    testing::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    fs::path spillFolder() const { return temp.path() / ("quillmere-" + std::to_string(::getuid())); }
    std::size_t filesLeft() const {
        if (!fs::exists(spillFolder())) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(spillFolder()), fs::directory_iterator()));
    }
    fs::path wav(const std::string& name, std::size_t frames, int rate, int channels) const {
        const auto path = temp.path() / name;
        const auto samples = ramp(frames * static_cast<std::size_t>(channels));
        media::writeAudioFile(path, samples.data(), frames, rate, channels, media::AudioFileFormat::wavFloat32);
        return path;
    }
};

TEST(ChannelAudioSource, windowsAreClampedToTheSource) {
    const InMemoryChannelAudio source(ramp(100));
    EXPECT_EQ(source.window(-10, 5), (std::vector<float>{1, 2, 3, 4, 5}));
    EXPECT_EQ(source.window(90, 200).size(), 10U);
    EXPECT_EQ(source.window(90, 200).front(), 91);
    EXPECT_TRUE(source.window(150, 200).empty());
    EXPECT_TRUE(source.window(50, 40).empty());
    EXPECT_TRUE(InMemoryChannelAudio({}).isEmpty());
}

TEST(ChannelAudioSource, adapterCopiesWithTheEngineClampingRules) {
    const ChannelSampleSourceAdapter adapter(std::make_shared<InMemoryChannelAudio>(ramp(100)));
    EXPECT_EQ(adapter.sampleCount(), 100);
    std::vector<float> destination(100, -1.0F);
    adapter.copySamples(destination.data(), 95, 100);
    EXPECT_EQ(std::vector<float>(destination.begin(), destination.begin() + 5),
              (std::vector<float>{96, 97, 98, 99, 100}));
    EXPECT_EQ(destination[5], -1.0F);
    EXPECT_EQ(destination[99], -1.0F);

    std::fill(destination.begin(), destination.end(), -1.0F);
    adapter.copySamples(destination.data(), -5, 3);
    EXPECT_EQ(std::vector<float>(destination.begin(), destination.begin() + 4), (std::vector<float>{1, 2, 3, -1}));
    adapter.copySamples(destination.data(), 100, 3);
    adapter.copySamples(destination.data(), 0, 0);
    EXPECT_EQ(destination[3], -1.0F);
}

TEST(ChannelAudioSource, settingsComeFromTheEnvironment) {
    const std::vector<std::pair<std::string, std::int64_t>> minutes{
        {"0.5", 480000}, {"-3", 0}, {"3000", 1382400000}, {"abc", 19200000}, {" 5", 19200000}, {"inf", 19200000},
    };
    for (const auto& [value, samples] : minutes) {
        testing::ScopedTunables env({{"QUILLMERE_DIAR_DISK_MIN_MINUTES", value}});
        EXPECT_EQ(ChannelAudioSource::minFramesForDiskBacking(), samples) << value;
    }
    testing::ScopedTunables env({{"QUILLMERE_DIAR_DISK_MIN_MINUTES", std::nullopt},
                                 {"QUILLMERE_DISK_BACKED_DIAR", "no"},
                                 {"QUILLMERE_STREAM_DECODE", "0"}});
    EXPECT_EQ(ChannelAudioSource::minFramesForDiskBacking(), 19200000);
    EXPECT_TRUE(ChannelAudioSource::diskBackedDiarEnabled());
    EXPECT_FALSE(ChannelAudioSource::streamDecodeEnabled());
}

TEST_F(ChannelAudioTest, longChannelsAreSpilledAndNothingStaysOnDisk) {
    testing::ScopedTunables env({{"QUILLMERE_DISK_BACKED_DIAR", std::nullopt}});
    const auto samples = ramp(5000);
    const auto spilled = makeChannelAudioSource(samples, "mic-raw", 1000);
    ASSERT_NE(dynamic_cast<const MappedChannelAudio*>(spilled.get()), nullptr);
    EXPECT_EQ(contents(*spilled), samples);
    EXPECT_EQ(filesLeft(), 0U);
    EXPECT_EQ((fs::status(spillFolder()).permissions() & fs::perms::all), fs::perms::owner_all);

    const auto shortOne = makeChannelAudioSource(ramp(999), "mic-raw", 1000);
    EXPECT_NE(dynamic_cast<const InMemoryChannelAudio*>(shortOne.get()), nullptr);

    const auto empty = MappedChannelAudio::write({}, "empty");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(filesLeft(), 0U);
}

TEST_F(ChannelAudioTest, channelsStayInMemoryWhenDiskBackingIsOffOrTheSpillFails) {
    {
        testing::ScopedTunables env({{"QUILLMERE_DISK_BACKED_DIAR", "0"}});
        const auto kept = makeChannelAudioSource(ramp(5000), "mic-raw", 0);
        EXPECT_NE(dynamic_cast<const InMemoryChannelAudio*>(kept.get()), nullptr);
    }
    testing::ScopedTunables env({{"QUILLMERE_DISK_BACKED_DIAR", std::nullopt}});
    testing::CapturedLog log;
    { std::ofstream(spillFolder()) << "not a folder"; }  // no private folder can be made here
    const auto kept = makeChannelAudioSource(ramp(5000), "system-diar", 0);
    EXPECT_NE(dynamic_cast<const InMemoryChannelAudio*>(kept.get()), nullptr);
    EXPECT_EQ(kept->count(), 5000);
    EXPECT_TRUE(log.anyContains("WARNING|audio|[makeChannelAudioSource] system-diar: mmap spill failed ("));
    EXPECT_TRUE(log.anyContains(") — keeping in-memory buffer"));
}

TEST_F(ChannelAudioTest, paddedSpillsMirrorTheTailAndRefuseTooLongPads) {
    const InMemoryChannelAudio channel({1, 2, 3, 4, 5});
    const auto padded = MappedChannelAudio::writePadded(channel, 3, "mic-diar");
    EXPECT_EQ(contents(padded), (std::vector<float>{1, 2, 3, 4, 5, 4, 3, 2}));
    EXPECT_EQ(padded.samples().size_bytes(), 32U);
    EXPECT_EQ(filesLeft(), 0U);
    for (const auto& [pad, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 6}, {0, 2}}) {
        try {
            (void)MappedChannelAudio::writePadded(channel, pad, "mic-diar");
            ADD_FAILURE() << "pad " << pad << " must be refused";
        } catch (const ChannelAudioSourceError& error) {
            EXPECT_EQ(error.expected(), expected);
            EXPECT_EQ(error.got(), 5);
        }
    }
    EXPECT_EQ(filesLeft(), 0U);
}

TEST_F(ChannelAudioTest, recordingsDecodeStraightIntoAPaddedSpill) {
    testing::ScopedTunables env({{"QUILLMERE_STREAM_DECODE", std::nullopt}});
    const auto mono = wav("mono.wav", 100000, 16000, 1);
    const auto decoded = MappedChannelAudio::decodeWavPaddedStreaming(mono, 1000, "system-diar", 0);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->real, 100000);
    const auto samples = contents(decoded->source);
    ASSERT_EQ(samples.size(), 101000U);
    EXPECT_EQ(samples[99999], 100000.0F);
    EXPECT_EQ(samples[100000], 99999.0F);  // pad 0 = sample L - 2
    EXPECT_EQ(samples[100999], 99000.0F);  // pad 999 = sample L - 1001
    EXPECT_EQ(filesLeft(), 0U);

    EXPECT_TRUE(MappedChannelAudio::decodeWavPaddedStreaming(wav("three.wav", 3, 16000, 1), 0, "mic-raw", 0));
    EXPECT_FALSE(MappedChannelAudio::decodeWavPaddedStreaming(wav("two.wav", 2, 16000, 1), 0, "mic-raw", 0));
    EXPECT_FALSE(MappedChannelAudio::decodeWavPaddedStreaming(mono, 0, "mic-raw", 100001));

    testing::CapturedLog log;
    EXPECT_FALSE(MappedChannelAudio::decodeWavPaddedStreaming(wav("cd.wav", 1000, 44100, 1), 0, "mic-raw", 0));
    EXPECT_FALSE(MappedChannelAudio::decodeWavPaddedStreaming(wav("stereo.wav", 1000, 16000, 2), 0, "mic-raw", 0));
    EXPECT_FALSE(MappedChannelAudio::decodeWavPaddedStreaming(temp.path() / "missing.wav", 0, "mic-raw", 0));
    EXPECT_TRUE(log.matching("decodeWavPaddedStreaming").empty());
    EXPECT_EQ(filesLeft(), 0U);
}

TEST_F(ChannelAudioTest, streamingDecodeCanBeSwitchedOff) {
    testing::ScopedTunables env({{"QUILLMERE_STREAM_DECODE", "0"}});
    EXPECT_FALSE(MappedChannelAudio::decodeWavPaddedStreaming(wav("mono.wav", 1000, 16000, 1), 10, "mic-raw", 0));
}

}  // namespace
}  // namespace quillmere
