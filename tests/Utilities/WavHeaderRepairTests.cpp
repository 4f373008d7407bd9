#include "Utilities/WavHeaderRepair.hpp"

#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace quillmere {
namespace {

using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putTag(Bytes& bytes, const char* tag) { bytes.insert(bytes.end(), tag, tag + 4); }
std::uint32_t read32(const Bytes& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// "RIFF" (riffSize) "WAVE", then the given chunks (id, size field, content length), then
// `payload` bytes of data in a chunk whose size field is `dataSize`.
Bytes wav(std::uint32_t riffSize, const std::vector<std::tuple<std::string, std::uint32_t, std::size_t>>& chunks,
          std::uint32_t dataSize, std::size_t payload, const char* riff = "RIFF") {
    Bytes bytes;
    putTag(bytes, riff);
    put32(bytes, riffSize);
    putTag(bytes, "WAVE");
    for (const auto& [id, size, content] : chunks) {
        putTag(bytes, id.c_str());
        put32(bytes, size);
        bytes.insert(bytes.end(), content, 0x11);
    }
    putTag(bytes, "data");
    put32(bytes, dataSize);
    bytes.insert(bytes.end(), payload, 0x7f);
    return bytes;
}
const std::tuple<std::string, std::uint32_t, std::size_t> fmtChunk{"fmt ", 16, 16};

std::filesystem::path write(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}
Bytes read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WavHeaderRepair, WritesBothSizesOfACrashOrphanedHeaderAndKeepsItsDate) {
    TempDir dir;
    testing::CapturedLog log;
    const auto path = write(dir, "mic.wav", wav(36, {fmtChunk}, 0, 1));  // 45 bytes
    const auto old = std::filesystem::last_write_time(path) - std::chrono::hours(30);
    std::filesystem::last_write_time(path, old);
    const Bytes before = read(path);

    EXPECT_TRUE(WavHeaderRepair::repairInPlace(path));
    const Bytes after = read(path);
    EXPECT_EQ(read32(after, 4), 37u);
    EXPECT_EQ(read32(after, 40), 1u);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after.size(); ++i) differing += before[i] != after[i];
    EXPECT_LE(differing, 8u);
    EXPECT_EQ(std::filesystem::last_write_time(path), old);
    EXPECT_TRUE(log.anyContains("INFO|audio|Repaired crash-orphaned WAV header (1 payload bytes): mic.wav"));
    EXPECT_FALSE(WavHeaderRepair::repairInPlace(path));  // now finalized
}

TEST(WavHeaderRepair, LeavesEverythingElseAlone) {
    TempDir dir;
    std::vector<std::tuple<std::string, std::uint32_t, std::size_t>> sixtyFour(64, {"junk", 2, 2});
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"finalized", wav(37, {fmtChunk}, 1, 1)},
        {"header only", wav(36, {fmtChunk}, 0, 0)},
        {"data size set", wav(36, {fmtChunk}, 4, 100)},
        {"RIFX", wav(36, {fmtChunk}, 0, 10, "RIFX")},
        {"RF64", wav(36, {fmtChunk}, 0, 10, "RF64")},
        {"data as the 65th chunk", wav(36, sixtyFour, 0, 10)},
        {"not a file", {}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto path = name == "not a file" ? dir / "missing.wav" : write(dir, "case.wav", bytes);
        EXPECT_FALSE(WavHeaderRepair::repairInPlace(path));
        EXPECT_FALSE(WavHeaderRepair::repairedTempCopyIfNeeded(path));
        if (name != "not a file") {
            EXPECT_EQ(read(path), bytes);
        }
    }
}

TEST(WavHeaderRepair, SkipsOddChunksWithTheirPadByte) {
    TempDir dir;
    const auto path = write(dir, "odd.wav", wav(20, {fmtChunk, {"LIST", 3, 4}}, 0, 6));
    ASSERT_TRUE(WavHeaderRepair::repairInPlace(path));
    const Bytes after = read(path);
    EXPECT_EQ(read32(after, 4), static_cast<std::uint32_t>(after.size() - 8));
    EXPECT_EQ(read32(after, 52), 6u);  // 12 + 24 (fmt) + 12 (LIST and pad), size field at +4
}

TEST(WavHeaderRepair, ACopyIsRepairedInTheTemporaryFolderAndTheSourceKept) {
    TempDir dir;
    // A recording that never closed: its writer wrote samples but no final sizes.
    const auto live = dir / "system.wav";
    std::vector<float> samples(1600, 0.25f);
    media::AudioFileWriter writer(live, 16000, 1, media::AudioFileFormat::wavFloat32);
    writer.write(samples.data(), samples.size());
    writer.flush();
    const auto orphan = dir / "orphan.wav";
    std::filesystem::copy_file(live, orphan);
    writer.close();
    const Bytes original = read(orphan);

    const auto copy = WavHeaderRepair::repairedTempCopyIfNeeded(orphan);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(copy->filename().string().starts_with("quillmere-wavrepair-"));
    EXPECT_EQ(copy->extension(), ".wav");
    EXPECT_EQ(read(orphan), original);
    const auto reader = media::AudioFileReader::open(*copy);
    std::vector<float> back(2000);
    EXPECT_EQ(reader->read(back.data(), back.size()), 1600u);
    EXPECT_EQ(back[1599], 0.25f);
    std::filesystem::remove(*copy);
    EXPECT_FALSE(WavHeaderRepair::repairedTempCopyIfNeeded(live));
}

}  // namespace
}  // namespace quillmere
