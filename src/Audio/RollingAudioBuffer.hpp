#pragma once

#include "Audio/CircularFloatBuffer.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere {

// The most recent audio of one live channel, read by absolute time since the buffer was made (time
// 0 is the first sample ever appended). The capture path appends while other tasks read; every
// access to the samples is serialized by one lock held only for the copy in or out. The ring is
// allocated once at full capacity, so appending never allocates.
class RollingAudioBuffer {
public:
    RollingAudioBuffer(std::string label, double sampleRate, double maxSeconds);
    RollingAudioBuffer(const RollingAudioBuffer&) = delete;
    RollingAudioBuffer& operator=(const RollingAudioBuffer&) = delete;

    // Keeps the newest `maxSeconds`; a run longer than that leaves only its own end.
    void append(std::span<const float> samples);

    // A copy of [startSec, endSec), both rounded to the nearest sample (halves away from zero);
    // none when the range is empty, its start was already evicted or its end not captured yet, or
    // a time is not a finite number of samples.
    std::optional<std::vector<float>> read(double startSec, double endSec) const;

    // Seconds appended since creation; only grows.
    double totalCapturedSeconds() const;
    // The absolute time of the oldest retained sample.
    double earliestAvailableSeconds() const;

    const std::string& label() const { return label_; }

private:
    mutable std::mutex lock_;
    CircularFloatBuffer ring_;
    std::int64_t globalOffset_ = 0;  // samples evicted so far = absolute index of the oldest retained one
    double maxSeconds_;
    double sampleRate_;
    std::string label_;
    std::int64_t maxSamples_;
};

}  // namespace quillmere
