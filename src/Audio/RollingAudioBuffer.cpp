#include "Audio/RollingAudioBuffer.hpp"

#include <cmath>

namespace quillmere {
namespace {

// Larger rings than this cannot be allocated anyway; it keeps the conversion defined.
constexpr double kLargestCapacity = 4.0e15;

std::int64_t capacityFor(double sampleRate, double maxSeconds) {
    const double samples = sampleRate * maxSeconds;
    if (!(samples >= 1)) return 1;
    return static_cast<std::int64_t>(std::min(samples, kLargestCapacity));
}

std::optional<std::int64_t> sampleIndex(double seconds, double sampleRate) {
    const double index = seconds * sampleRate;
    if (!std::isfinite(index) || std::abs(index) >= 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(index));
}

}  // namespace

RollingAudioBuffer::RollingAudioBuffer(std::string label, double sampleRate, double maxSeconds)
    : ring_(capacityFor(sampleRate, maxSeconds)), maxSeconds_(maxSeconds), sampleRate_(sampleRate),
      label_(std::move(label)), maxSamples_(capacityFor(sampleRate, maxSeconds)) {}

void RollingAudioBuffer::append(std::span<const float> samples) {
    if (samples.empty()) return;
    std::lock_guard guard(lock_);
    globalOffset_ += ring_.appendBuffer(samples);
}

std::optional<std::vector<float>> RollingAudioBuffer::read(double startSec, double endSec) const {
    if (!(startSec < endSec)) return std::nullopt;
    const auto first = sampleIndex(startSec, sampleRate_);
    const auto last = sampleIndex(endSec, sampleRate_);
    if (!first || !last) return std::nullopt;
    std::lock_guard guard(lock_);
    const std::int64_t s = *first - globalOffset_;
    const std::int64_t e = *last - globalOffset_;
    if (s < 0 || e > ring_.count() || s >= e) return std::nullopt;
    return ring_.copy(s, e - s);
}

double RollingAudioBuffer::totalCapturedSeconds() const {
    std::lock_guard guard(lock_);
    return static_cast<double>(globalOffset_ + ring_.count()) / sampleRate_;
}

double RollingAudioBuffer::earliestAvailableSeconds() const {
    std::lock_guard guard(lock_);
    return static_cast<double>(globalOffset_) / sampleRate_;
}

}  // namespace quillmere
