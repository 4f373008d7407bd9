#include "Utilities/WavHeaderRepair.hpp"

#include "Core/FileDescriptor.hpp"
#include "Core/Uuid.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace quillmere::WavHeaderRepair {

namespace {

constexpr int maxChunkHeaders = 64;
constexpr std::uint64_t fourGiB = std::uint64_t{1} << 32;

struct Plan {
    std::uint64_t dataSizeOffset = 0;
    std::uint32_t dataSize = 0;
    std::uint32_t riffSize = 0;
};

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Reads exactly `count` bytes at `offset`.
bool readExactly(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, into + done, count - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Decides everything and never writes.
std::optional<Plan> probe(const std::filesystem::path& file) {
    const auto fd = FileDescriptor::open(file, O_RDONLY);
    if (!fd) return std::nullopt;
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end <= 44) return std::nullopt;
    const auto length = static_cast<std::uint64_t>(end);
    std::array<std::uint8_t, 12> header{};
    if (!readExactly(fd.get(), 0, header.data(), header.size())) return std::nullopt;
    if (std::memcmp(header.data(), "RIFF", 4) != 0 || std::memcmp(header.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    // A finalized file, or one cut short: nothing to repair.
    if (static_cast<std::uint64_t>(littleEndian32(header.data() + 4)) + 8 >= length) return std::nullopt;
    std::uint64_t offset = 12;
    for (int examined = 0;; ++examined) {
        if (examined >= maxChunkHeaders) return std::nullopt;
        if (offset + 8 > length) return std::nullopt;
        std::array<std::uint8_t, 8> chunk{};
        if (!readExactly(fd.get(), offset, chunk.data(), chunk.size())) return std::nullopt;
        const std::uint32_t size = littleEndian32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "data", 4) == 0) {
            const std::uint64_t payload = length - offset - 8;
            if (size != 0 || payload == 0 || payload >= fourGiB) return std::nullopt;
            return Plan{offset + 4, static_cast<std::uint32_t>(payload),
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(length - 8, fourGiB - 1))};
        }
        offset += 8 + static_cast<std::uint64_t>(size) + (size & 1u);
    }
}

// 0, or the errno of what failed.
int writeField(const FileDescriptor& fd, std::uint64_t offset, std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                            static_cast<std::uint8_t>(value >> 16),
                                            static_cast<std::uint8_t>(value >> 24)};
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
    return fd.writeAll(bytes.data(), bytes.size());
}

}  // namespace

bool repairInPlace(const std::filesystem::path& file) {
    const auto plan = probe(file);
    if (!plan) return false;
    std::error_code dateError;
    const auto modified = std::filesystem::last_write_time(file, dateError);
    int error = 0;
    {
        // A failure to close changes nothing here: the two fields were written or reported.
        const auto fd = FileDescriptor::open(file, O_WRONLY);
        error = !fd ? errno : writeField(fd, 4, plan->riffSize);
        if (error == 0) error = writeField(fd, plan->dataSizeOffset, plan->dataSize);
    }
    if (error != 0) {
        Log::audio().warning(fmt::format("WAV header repair failed for {}: {}", file.filename().string(),
                                         std::generic_category().message(error)),
                             true);
        return false;
    }
    if (!dateError) {
        std::error_code ignored;
        std::filesystem::last_write_time(file, modified, ignored);
    }
    Log::audio().info(fmt::format("Repaired crash-orphaned WAV header ({} payload bytes): {}", plan->dataSize,
                                  file.filename().string()));
    return true;
}

std::optional<std::filesystem::path> repairedTempCopyIfNeeded(const std::filesystem::path& file) {
    if (!probe(file)) return std::nullopt;
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    const auto copy = folder / ("quillmere-wavrepair-" + Uuid::random().string() + ".wav");
    if (!error) std::filesystem::copy_file(file, copy, error);
    if (error) {
        Log::audio().warning(
            fmt::format("WAV repair clone failed for {}: {}", file.filename().string(), error.message()), true);
        return std::nullopt;
    }
    if (repairInPlace(copy)) return copy;
    std::filesystem::remove(copy, error);
    return std::nullopt;
}

}  // namespace quillmere::WavHeaderRepair
