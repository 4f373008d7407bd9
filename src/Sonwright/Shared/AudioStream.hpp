#pragma once

#include "Core/EnumText.hpp"
#include "Sonwright/Shared/AudioConverter.hpp"
#include "Sonwright/Shared/PcmBuffer.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sonwright {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public std::runtime_error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Kind kind) : std::runtime_error(text(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    static const char* text(Kind kind) {
        static constexpr quillmere::EnumTextTable<Kind, 3> kTexts{{
            {Kind::bufferTooSmall, "bufferTooSmall"},
            {Kind::invalidChunkSkip, "invalidChunkSkip"},
            {Kind::invalidChunkDuration, "invalidChunkDuration"},
        }};
        return quillmere::enumText(kTexts, kind, "AudioStreamError").data();
    }
    Kind kind_;
};

// Turns audio arriving in pieces of any size, optionally stamped with the time at which each
// piece ends, into fixed-size, optionally overlapping chunks with exact start times. Reads
// of the state share a lock; changes take it exclusively.
class AudioStream {
public:
    using Callback = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;

    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }
    bool hasNewChunk() const;

    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    void write(const PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);
    // Any other collection of floats: contiguous ones without a copy, the rest copied first.
    template <std::ranges::input_range Samples>
    requires std::same_as < std::ranges::range_value_t<Samples>,
    float > void write(const Samples& samples, std::optional<double> atTime = std::nullopt) {
        if constexpr (std::ranges::contiguous_range<Samples> && std::ranges::sized_range<Samples>) {
            write(std::span<const float>(std::ranges::data(samples), std::ranges::size(samples)), atTime);
        } else {
            std::vector<float> copy(std::ranges::begin(samples), std::ranges::end(samples));
            write(std::span<const float>(copy), atTime);
        }
    }

    std::optional<std::pair<std::vector<float>, double>> readChunkIfAvailable();
    template <typename Fn>
    auto withChunkIfAvailable(Fn&& fn) -> std::optional<decltype(fn(std::vector<float>{}, 0.0))> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return std::nullopt;
        return fn(std::move(chunk->first), chunk->second);
    }

    void bind(Callback callback);
    // Each chunk converted to the caller's collection type first.
    template <typename Collection>
    void bindAs(std::function<void(Collection, double)> callback) {
        bind([callback = std::move(callback)](const std::vector<float>& chunk, double start) {
            callback(Collection(chunk.begin(), chunk.end()), start);
        });
    }
    // Each chunk goes to the shared task pool as work of its own, so completions are not ordered.
    void bindAsync(Callback callback);
    void unbind();

private:
    void writeContiguousSamples(const float* samples, std::int64_t count, std::optional<double> atTime);
    void append(const float* from, std::int64_t count);
    void appendZeros(std::int64_t count, std::int64_t beforeAdding);
    std::int64_t makeRoom(std::int64_t count, std::int64_t beforeAdding);
    void forgetOldest(std::int64_t count);
    std::pair<std::vector<float>, double> takeChunkLocked();
    void deliverChunks();

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const std::int64_t chunkSize_;
    const std::int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;
    std::int64_t writeIndex_ = 0;
    Callback callback_;
    bool callbackIsAsync_ = false;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::vector<float> buffer_;
    mutable std::shared_mutex queue_;
    AudioConverter converter_;
};

// A small ring buffer of samples with chunked reads.
class AudioBuffer {
public:
    explicit AudioBuffer(std::int64_t capacity);
    // Throws std::length_error when the samples do not fit.
    void append(const std::vector<float>& samples);
    std::optional<std::vector<float>> getChunk(std::int64_t size);
    std::optional<std::vector<float>> getChunkWithPartial(std::int64_t requestedSize, bool allowPartial);
    std::vector<float> peekAvailable() const;
    std::int64_t availableSamples() const;
    void clear();
    float utilization() const;

private:
    std::vector<float> readLocked(std::int64_t size);
    mutable std::mutex mutex_;
    std::vector<float> buffer_;
    std::int64_t capacity_;
    std::int64_t writePosition_ = 0;
    std::int64_t readPosition_ = 0;
    std::int64_t count_ = 0;
};

}  // namespace sonwright
