#include "Audio/NonFiniteSampleGuard.hpp"

#include <cstring>

namespace quillmere {

namespace {

constexpr std::uint32_t exponentBits = 0x7f800000u;

inline std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// True when some sample has all exponent bits set (an infinity or a NaN). An integer
// reduction, so the compiler vectorises it.
bool anyNonFinite(const float* samples, std::size_t count) {
    std::uint32_t found = 0;
    for (std::size_t i = 0; i < count; ++i)
        found |= static_cast<std::uint32_t>((bitsOf(samples[i]) & exponentBits) == exponentBits);
    return found != 0;
}

}  // namespace

std::int64_t NonFiniteSampleGuard::sanitize(float* samples, std::size_t count) {
    if (!samples || count == 0 || !anyNonFinite(samples, count)) return 0;
    std::int64_t replaced = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if ((bitsOf(samples[i]) & exponentBits) == exponentBits) {
            samples[i] = 0.0f;
            ++replaced;
        }
    }
    return replaced;
}

std::int64_t NonFiniteSampleGuard::sanitize(sonwright::PcmBuffer& buffer) {
    if (!buffer.hasFloatData() || buffer.frameLength() == 0) return 0;
    const auto channels = static_cast<std::size_t>(buffer.channelCount());
    if (buffer.format().interleaved) return sanitize(buffer.channelData(0), buffer.frameLength() * channels);
    std::int64_t replaced = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        replaced += sanitize(buffer.channelData(static_cast<int>(c)), buffer.frameLength());
    }
    return replaced;
}

void NonFiniteSampleTally::reset() {
    std::lock_guard lock(mutex_);
    state_ = State{};
}

bool NonFiniteSampleTally::record(std::int64_t samples) {
    std::lock_guard lock(mutex_);
    state_.buffers += 1;
    state_.samples += samples;
    const bool first = !state_.reported;
    state_.reported = true;
    return first;
}

NonFiniteSampleTally::State NonFiniteSampleTally::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace quillmere
