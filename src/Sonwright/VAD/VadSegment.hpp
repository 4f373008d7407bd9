#pragma once

#include <cstdint>

namespace sonwright {

// One speech region, in seconds. The sample conversions truncate each product on its own; a
// product that is not finite or does not fit 64 bits throws std::domain_error.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    std::int64_t startSample(double sampleRate) const;
    std::int64_t endSample(double sampleRate) const;
    std::int64_t sampleCount(double sampleRate) const;
    bool operator==(const VadSegment&) const = default;
};

// seconds × rate truncated toward zero; std::domain_error when not finite or beyond 64 bits.
std::int64_t truncatedSamples(double seconds, double sampleRate);

}  // namespace sonwright
