#include "Sonwright/Shared/AudioSampleSource.hpp"

#include "Core/FileDescriptor.hpp"
#include "Core/Uuid.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/Resampler.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace sonwright {

namespace {
void copyWindow(const float* source, std::ptrdiff_t total, float* destination, std::ptrdiff_t offset,
                std::ptrdiff_t count) {
    if (count <= 0 || total <= 0) return;
    if (offset < 0) offset = 0;
    if (offset >= total) return;
    const std::ptrdiff_t n = std::min(count, total - offset);
    std::memmove(destination, source + offset, static_cast<std::size_t>(n) * sizeof(float));
}
}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const {
    copyWindow(samples_.data(), sampleCount(), destination, offset, count);
}

struct DiskBackedAudioSampleSource::Mapping {
    void* address = nullptr;
    std::size_t bytes = 0;
    ~Mapping() {
        if (address) munmap(address, bytes);
    }
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(const fs::path& fileURL) : fileURL_(fileURL) {
    const auto fd = quillmere::FileDescriptor::open(fileURL, O_RDONLY);
    if (!fd) throw std::system_error(errno, std::generic_category(), "Cannot open " + fileURL.string());
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot read " + fileURL.string());
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->bytes = static_cast<std::size_t>(st.st_size);
    if (mapping->bytes > 0) {
        void* address = mmap(nullptr, mapping->bytes, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (address == MAP_FAILED) {
            throw std::system_error(errno, std::generic_category(), "Cannot map " + fileURL.string());
        }
        mapping->address = address;
    }
    mappedData_ = std::move(mapping);
    sampleCount_ = static_cast<std::ptrdiff_t>(mappedData_->bytes / floatStride);
}

std::size_t DiskBackedAudioSampleSource::mappedByteCount() const { return mappedData_ ? mappedData_->bytes : 0; }

void DiskBackedAudioSampleSource::copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const {
    if (!mappedData_ || !mappedData_->address) return;
    copyWindow(static_cast<const float*>(mappedData_->address), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ec;
    fs::remove(fileURL_, ec);
}

std::size_t AudioSourceFactory::streamConvert(const fs::path& from, int targetSampleRate,
                                              const quillmere::FileDescriptor& fd) const {
    constexpr std::size_t inputFrames = 16384;
    auto reader = quillmere::media::AudioFileReader::open(from);
    const auto& info = reader->info();
    const unsigned channels = static_cast<unsigned>(info.channels);
    logger_.debug(fmt::format("Streaming conversion {:.1f}Hz×{}ch → {:.1f}Hz×{}ch", info.sampleRate, info.channels,
                              static_cast<double>(targetSampleRate), 1));
    const double outputCapacity = std::ceil(targetSampleRate * static_cast<double>(inputFrames) / info.sampleRate);
    if (outputCapacity > std::numeric_limits<std::uint32_t>::max()) {
        throw AudioSourceError(fmt::format("Failed to allocate output buffer ({} frames)", outputCapacity));
    }
    std::vector<float> input(inputFrames * channels);
    std::vector<float> mono(inputFrames);
    std::vector<float> output;
    output.reserve(std::max<std::size_t>(static_cast<std::size_t>(outputCapacity), 1024));

    std::unique_ptr<quillmere::media::Resampler> resampler;
    const bool sameRate = info.sampleRate == static_cast<double>(targetSampleRate);
    if (!sameRate) {
        try {
            resampler = std::make_unique<quillmere::media::Resampler>(info.sampleRate, targetSampleRate, 1);
        } catch (const std::exception&) {
            throw AudioSourceError(fmt::format("Unsupported audio format <{} Hz, {} ch, Float32, interleaved>; "
                                               "failed to create converter",
                                               info.sampleRate, info.channels));
        }
    }

    std::size_t total = 0;
    auto writeOut = [&](const std::vector<float>& samples) {
        if (const int error = fd.writeAll(samples.data(), samples.size() * sizeof(float))) {
            throw std::system_error(error, std::generic_category(), "Cannot write temporary audio");
        }
        total += samples.size();
    };
    while (true) {
        std::size_t got;
        try {
            got = reader->read(input.data(), inputFrames);
        } catch (const std::exception& e) {
            throw AudioSourceError(std::string("Failed while reading audio: ") + e.what());
        }
        if (got == 0) break;
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t i = 0; i < got; ++i) {
            float sum = 0;
            for (unsigned c = 0; c < channels; ++c) sum += input[i * channels + c];
            mono[i] = channels == 1 ? sum : sum * scale;
        }
        output.clear();
        if (sameRate) {
            output.assign(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(got));
        } else {
            try {
                resampler->process(mono.data(), got, output);
            } catch (const std::exception& e) {
                throw AudioSourceError(std::string("Audio conversion failed: ") + e.what());
            }
        }
        writeOut(output);
    }
    if (resampler) {
        output.clear();
        resampler->finish(output);
        writeOut(output);
    }
    return total;
}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const fs::path& from, int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    fs::path file;
    // A failed conversion would otherwise leave up to the whole recording in the temporary folder.
    auto discard = [&] {
        std::error_code ec;
        if (!file.empty()) fs::remove(file, ec);
    };
    try {
        file = fs::temp_directory_path() / ("sonwright-streaming-" + quillmere::Uuid::random().string() + ".raw");
        auto fd = quillmere::FileDescriptor::open(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!fd) {
            const std::string message = "Failed to create temporary audio buffer at " + file.string();
            file.clear();
            throw AudioSourceError(message);
        }
        std::size_t written = 0;
        try {
            written = streamConvert(from, targetSampleRate, fd);
        } catch (const std::exception& e) {
            fd.reset();
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
            throw;
        }
        // The handle is closed whatever the flush says.
        const int flushError = ::fsync(fd.get()) != 0 ? errno : 0;
        const int closeError = fd.close();
        if (flushError || closeError) {
            throw std::system_error(flushError ? flushError : closeError, std::generic_category(),
                                    "Cannot flush temporary audio");
        }
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        if (!ec) logger_.debug(fmt::format("Streaming audio temp file size={} bytes", size));
        logger_.debug(fmt::format("Streaming audio total samples={}", written));
        DiskBackedAudioSampleSource source(file);
        if (static_cast<std::size_t>(source.sampleCount()) != written) {
            logger_.warning(fmt::format("Mapped sample count mismatch (reported={}, tracked={}); continuing",
                                        source.sampleCount(), written));
        }
        const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return Result{std::move(source), duration};
    } catch (const AudioSourceError&) {
        discard();
        throw;
    } catch (const std::exception& e) {
        discard();
        const std::string text = std::string("Streaming audio source creation failed: ") + e.what();
        logger_.error(text);
        throw AudioSourceError(text);
    }
}

}  // namespace sonwright
