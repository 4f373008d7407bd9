#pragma once

#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// A read-only view of one whole recorded channel of 16 kHz mono samples, held in memory or in a
// mapped temporary file the system can page. Values are immutable and may be read from any thread.
class ChannelAudioSource {
public:
    virtual ~ChannelAudioSource() = default;

    virtual std::int64_t count() const = 0;
    // All `count()` samples; valid while the source lives.
    virtual std::span<const float> samples() const = 0;

    template <class Body>
    decltype(auto) withUnsafeBufferPointer(Body&& body) const {
        return std::forward<Body>(body)(samples());
    }

    bool isEmpty() const { return count() == 0; }
    // A copy of the samples in [begin, end) clamped to the source; empty when nothing is left.
    std::vector<float> window(std::int64_t begin, std::int64_t end) const;

    // Read once from the environment: decoding a recording straight into a mapped file
    // ("QUILLMERE_STREAM_DECODE", off only for "0"), spilling long channels to a mapped file
    // ("QUILLMERE_DISK_BACKED_DIAR", off only for "0"), and the length from which a channel is
    // spilled ("QUILLMERE_DIAR_DISK_MIN_MINUTES": minutes, at most a day; 20 minutes by default).
    static bool streamDecodeEnabled();
    static bool diskBackedDiarEnabled();
    static std::int64_t minFramesForDiskBacking();
};

class InMemoryChannelAudio final : public ChannelAudioSource {
public:
    explicit InMemoryChannelAudio(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t count() const override { return static_cast<std::int64_t>(samples_.size()); }
    std::span<const float> samples() const override { return samples_; }

private:
    std::vector<float> samples_;
};

// The reasons a spill is refused or comes out wrong. After a spill the counts are bytes (expected
// and mapped); for a refused padded spill, the least sample count the request needs and the
// source's count.
class ChannelAudioSourceError : public std::runtime_error {
public:
    enum class Kind { sizeMismatch };

    static ChannelAudioSourceError sizeMismatch(std::int64_t expected, std::int64_t got);

    Kind kind() const noexcept { return Kind::sizeMismatch; }
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t got() const noexcept { return got_; }

private:
    ChannelAudioSourceError(std::int64_t expected, std::int64_t got);
    std::int64_t expected_;
    std::int64_t got_;
};

// Samples in a temporary file of raw little-endian 32-bit floats, mapped read-only. The file is
// created private (0600, exclusive) in the application's private temporary folder, named
// "diar-<label>-<UUID>.f32", and deleted as soon as it is mapped (or when anything fails), so
// nothing remains on disk; the mapping lives as long as any copy of the value.
class MappedChannelAudio final : public ChannelAudioSource {
public:
    std::int64_t count() const override { return count_; }
    std::span<const float> samples() const override;

    // Exactly these samples, written in blocks of at most 4,194,304 samples. Throws the file's
    // std::system_error or ChannelAudioSourceError (mapped length differs).
    static MappedChannelAudio write(std::span<const float> samples, const std::string& label);
    // The source followed by `padCount` samples mirrored backwards from one before its last
    // (pad i = sample count − 2 − i). Refused unless 0 < padCount and padCount + 1 < count.
    static MappedChannelAudio writePadded(const ChannelAudioSource& source, std::int64_t padCount,
                                          const std::string& label);
    // A 16 kHz mono recording decoded straight into a padded spill without holding the channel as
    // an array; none when switched off, unreadable, of another format, too short, or on any failure
    // (the caller then decodes into an array itself). `real` is the recording's frame count.
    struct Decoded;
    static std::optional<Decoded> decodeWavPaddedStreaming(const std::filesystem::path& url, std::int64_t padCount,
                                                           const std::string& label, std::int64_t minFrames);
    // Maps a file and deletes it; the count is its byte length / 4. Throws when it cannot be mapped.
    static MappedChannelAudio map(const std::filesystem::path& url);

private:
    struct Mapping;
    MappedChannelAudio(std::shared_ptr<const Mapping> mapping, std::int64_t count)
        : mappedData_(std::move(mapping)), count_(count) {}

    std::shared_ptr<const Mapping> mappedData_;
    std::int64_t count_ = 0;
};

struct MappedChannelAudio::Decoded {
    MappedChannelAudio source;
    std::int64_t real = 0;
};

// Memory for short channels, a mapped spill for long ones (at least `minFrames` samples, while
// disk backing is on); a failed spill logs a warning and keeps the samples in memory.
std::shared_ptr<const ChannelAudioSource> makeChannelAudioSource(std::vector<float> samples, const std::string& label,
                                                                 std::int64_t minFrames);

// A channel as the speech engine's random-access sample source, with the engine's clamping rules.
class ChannelSampleSourceAdapter final : public sonwright::AudioSampleSource {
public:
    explicit ChannelSampleSourceAdapter(std::shared_ptr<const ChannelAudioSource> source)
        : source_(std::move(source)) {}

    std::ptrdiff_t sampleCount() const override { return static_cast<std::ptrdiff_t>(source_->count()); }
    void copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const override;
    const ChannelAudioSource& source() const { return *source_; }

private:
    std::shared_ptr<const ChannelAudioSource> source_;
};

}  // namespace quillmere
