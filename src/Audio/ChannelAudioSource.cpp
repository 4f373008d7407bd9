#include "Audio/ChannelAudioSource.hpp"

#include "Audio/StreamingTunables.hpp"
#include "Core/FileDescriptor.hpp"
#include "Core/Uuid.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "System/PrivateTempDirectory.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace quillmere {
namespace {

constexpr std::size_t kBlockSamples = 4'194'304;  // 16 MiB per write
constexpr std::size_t kReaderFrames = 65'536;
constexpr std::int64_t kBytesPerMegabyte = 1'048'576;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// A spill file being written: created private and exclusive, deleted again unless `keep` is called
// after it was mapped (mapping deletes it itself).
class SpillFile {
public:
    explicit SpillFile(const std::string& label) {
        const auto folder = PrivateTempDirectory::path();
        if (!folder) throw std::system_error(EACCES, std::generic_category(), "no private temporary folder");
        path_ = *folder / ("diar-" + label + "-" + Uuid::random().string() + ".f32");
        fd_ = FileDescriptor::open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!fd_) throwErrno("cannot create " + path_.filename().string());
    }
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile() {
        fd_.reset();
        if (!mapped_) ::unlink(path_.c_str());
    }

    void write(std::span<const float> samples) {
        for (std::size_t done = 0; done < samples.size(); done += kBlockSamples) {
            writeBytes(samples.subspan(done, std::min(kBlockSamples, samples.size() - done)));
        }
    }
    void writeBlock(std::span<const float> samples) { writeBytes(samples); }

    MappedChannelAudio close() {
        if (const int error = fd_.close()) {
            throw std::system_error(error, std::generic_category(), "cannot close " + path_.filename().string());
        }
        auto mapped = MappedChannelAudio::map(path_);
        mapped_ = true;
        return mapped;
    }

    const std::filesystem::path& path() const { return path_; }

private:
    void writeBytes(std::span<const float> samples) {
        if (const int error = fd_.writeAll(samples.data(), samples.size_bytes())) {
            throw std::system_error(error, std::generic_category(), "cannot write " + path_.filename().string());
        }
    }

    std::filesystem::path path_;
    FileDescriptor fd_;
    bool mapped_ = false;
};

std::string describe(const std::exception& error) { return error.what(); }

}  // namespace

struct MappedChannelAudio::Mapping {
    void* data = nullptr;
    std::size_t bytes = 0;
    Mapping(void* data, std::size_t bytes) : data(data), bytes(bytes) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data) ::munmap(data, bytes);
    }
};

std::vector<float> ChannelAudioSource::window(std::int64_t begin, std::int64_t end) const {
    const std::int64_t n = count();
    const std::int64_t start = std::max<std::int64_t>(0, std::min(begin, n));
    const std::int64_t stop = std::min(end, n);
    if (stop <= start) return {};
    const auto view = samples();
    return {view.begin() + start, view.begin() + stop};
}

bool ChannelAudioSource::streamDecodeEnabled() { return StreamingTunables::current().streamDecodeEnabled; }
bool ChannelAudioSource::diskBackedDiarEnabled() { return StreamingTunables::current().diskBackedDiarEnabled; }
std::int64_t ChannelAudioSource::minFramesForDiskBacking() {
    return StreamingTunables::current().minFramesForDiskBacking;
}

ChannelAudioSourceError::ChannelAudioSourceError(std::int64_t expected, std::int64_t got)
    : std::runtime_error(fmt::format("The operation couldn’t be completed. (ChannelAudioSourceError.sizeMismatch"
                                     "(expected: {}, got: {}))",
                                     expected, got)),
      expected_(expected), got_(got) {}

ChannelAudioSourceError ChannelAudioSourceError::sizeMismatch(std::int64_t expected, std::int64_t got) {
    return {expected, got};
}

std::span<const float> MappedChannelAudio::samples() const {
    if (!mappedData_ || !mappedData_->data) return {};
    return {static_cast<const float*>(mappedData_->data), mappedData_->bytes / sizeof(float)};
}

MappedChannelAudio MappedChannelAudio::map(const std::filesystem::path& url) {
    const auto fd = FileDescriptor::open(url, O_RDONLY | O_NOFOLLOW);
    if (!fd) throwErrno("cannot open " + url.filename().string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno("cannot read " + url.filename().string());
    const auto bytes = static_cast<std::size_t>(info.st_size);
    void* data = nullptr;
    if (bytes > 0) {
        data = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data == MAP_FAILED) throwErrno("cannot map " + url.filename().string());
    }
    ::unlink(url.c_str());  // the mapping stays readable; nothing remains on disk
    return {std::make_shared<const Mapping>(data, bytes), static_cast<std::int64_t>(bytes / sizeof(float))};
}

MappedChannelAudio MappedChannelAudio::write(std::span<const float> samples, const std::string& label) {
    SpillFile file(label);
    file.write(samples);
    auto mapped = file.close();
    const auto expected = static_cast<std::int64_t>(samples.size_bytes());
    const auto got = static_cast<std::int64_t>(mapped.samples().size_bytes());
    if (got != expected) throw ChannelAudioSourceError::sizeMismatch(expected, got);
    return mapped;
}

MappedChannelAudio MappedChannelAudio::writePadded(const ChannelAudioSource& source, std::int64_t padCount,
                                                   const std::string& label) {
    const std::int64_t count = source.count();
    if (!(padCount > 0 && padCount + 1 < count)) throw ChannelAudioSourceError::sizeMismatch(padCount + 2, count);
    SpillFile file(label);
    source.withUnsafeBufferPointer([&](std::span<const float> channel) {
        file.write(channel);
        std::vector<float> pad(static_cast<std::size_t>(padCount));
        for (std::int64_t i = 0; i < padCount; ++i)
            pad[static_cast<std::size_t>(i)] = channel[static_cast<std::size_t>(count - 2 - i)];
        file.writeBlock(pad);
    });
    return file.close();
}

std::optional<MappedChannelAudio::Decoded>
MappedChannelAudio::decodeWavPaddedStreaming(const std::filesystem::path& url, std::int64_t padCount,
                                             const std::string& label, std::int64_t minFrames) {
    if (!ChannelAudioSource::streamDecodeEnabled()) return std::nullopt;
    std::unique_ptr<media::AudioFileReader> reader;
    try {
        reader = media::AudioFileReader::open(url);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!reader) return std::nullopt;
    const auto& info = reader->info();
    if (info.sampleRate != 16000 || info.channels != 1) return std::nullopt;
    const std::int64_t length = info.frames;
    if (length <= std::max<std::int64_t>(padCount + 1, 2) || length < minFrames) return std::nullopt;

    try {
        SpillFile file(label);
        const std::size_t tailCapacity = padCount > 0 ? static_cast<std::size_t>(padCount) + 1 : 0;
        std::vector<float> tail;
        tail.reserve(tailCapacity);
        std::vector<float> buffer(kReaderFrames);
        std::int64_t written = 0;
        while (written < length) {
            const std::size_t n = reader->read(buffer.data(), buffer.size());
            if (n == 0) break;
            file.writeBlock(std::span<const float>(buffer.data(), n));
            written += static_cast<std::int64_t>(n);
            if (tailCapacity > 0) {
                if (n >= tailCapacity) {
                    tail.assign(buffer.begin() + static_cast<std::ptrdiff_t>(n - tailCapacity),
                                buffer.begin() + static_cast<std::ptrdiff_t>(n));
                } else {
                    tail.insert(tail.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                    if (tail.size() > tailCapacity)
                        tail.erase(tail.begin(),
                                   tail.begin() + static_cast<std::ptrdiff_t>(tail.size() - tailCapacity));
                }
            }
        }
        if (written != length || written <= padCount + 1) return std::nullopt;
        if (padCount >= 1) {
            std::vector<float> pad(static_cast<std::size_t>(padCount));
            for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = tail[tail.size() - 2 - i];
            file.writeBlock(pad);
        }
        auto mapped = file.close();
        if (mapped.count() != length + std::max<std::int64_t>(padCount, 0)) return std::nullopt;
        Log::audio().debug([&] {
            return fmt::format("⏱️  [decodeWavPaddedStreaming] {}: {}+{} samples ({} MB) mapped, no array", label,
                               written, padCount, (written + padCount) * 4 / kBytesPerMegabyte);
        });
        return Decoded{std::move(mapped), length};
    } catch (const std::exception& error) {
        Log::audio().warning(fmt::format("[decodeWavPaddedStreaming] {}: failed ({}) — falling back to array decode",
                                         label, describe(error)),
                             true);
        return std::nullopt;
    }
}

std::shared_ptr<const ChannelAudioSource> makeChannelAudioSource(std::vector<float> samples, const std::string& label,
                                                                 std::int64_t minFrames) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (!ChannelAudioSource::diskBackedDiarEnabled() || n < minFrames)
        return std::make_shared<InMemoryChannelAudio>(std::move(samples));
    const auto started = std::chrono::steady_clock::now();
    try {
        auto mapped = MappedChannelAudio::write(samples, label);
        Log::audio().debug([&] {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count();
            return fmt::format("⏱️  [makeChannelAudioSource] {}: spilled {} samples ({} MB) to mmap in {}ms", label,
                               n, n * 4 / kBytesPerMegabyte, ms);
        });
        return std::make_shared<MappedChannelAudio>(std::move(mapped));
    } catch (const std::exception& error) {
        Log::audio().warning(
            fmt::format("[makeChannelAudioSource] {}: mmap spill failed ({}) — keeping in-memory buffer", label,
                        describe(error)),
            true);
        return std::make_shared<InMemoryChannelAudio>(std::move(samples));
    }
}

void ChannelSampleSourceAdapter::copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const {
    const auto total = static_cast<std::ptrdiff_t>(source_->count());
    if (count < 1 || total == 0) return;
    const std::ptrdiff_t start = std::max<std::ptrdiff_t>(0, offset);
    if (start >= total) return;
    const std::ptrdiff_t n = std::min(count, total - start);
    const auto view = source_->samples();
    std::copy_n(view.data() + start, n, destination);
}

}  // namespace quillmere
