#include "Sonwright/VAD/VadSegment.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace sonwright {

std::int64_t truncatedSamples(double seconds, double sampleRate) {
    const double product = std::trunc(seconds * sampleRate);
    // 2^63 is the first double past the signed 64-bit range.
    if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) {
        throw std::domain_error("sample position out of range: " + std::to_string(seconds) + " s");
    }
    return static_cast<std::int64_t>(product);
}

std::int64_t VadSegment::startSample(double sampleRate) const { return truncatedSamples(startTime, sampleRate); }

std::int64_t VadSegment::endSample(double sampleRate) const { return truncatedSamples(endTime, sampleRate); }

std::int64_t VadSegment::sampleCount(double sampleRate) const {
    return endSample(sampleRate) - startSample(sampleRate);
}

}  // namespace sonwright
