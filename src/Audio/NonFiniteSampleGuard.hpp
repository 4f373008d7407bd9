#pragma once

#include "Sonwright/Shared/PcmBuffer.hpp"

#include <cstdint>
#include <mutex>

namespace quillmere {

// Replaces NaN and infinite samples of a captured buffer by +0.0, in place.
namespace NonFiniteSampleGuard {

// Returns how many samples were replaced. One pass per channel finds whether any sample is
// not finite; only such a channel is visited sample by sample.
std::int64_t sanitize(sonwright::PcmBuffer& buffer);
// The same over a plain run of samples.
std::int64_t sanitize(float* samples, std::size_t count);

}  // namespace NonFiniteSampleGuard

// How often the guard fired during one capture, and whether its one-time warning was given.
class NonFiniteSampleTally {
public:
    struct State {
        std::int64_t buffers = 0;
        std::int64_t samples = 0;
        bool reported = false;
    };

    // At the start of a capture.
    void reset();
    // After a sanitize that replaced `samples` > 0: counts the buffer and marks the warning as
    // given; true when it had not been given before (the caller logs it).
    bool record(std::int64_t samples);
    State snapshot() const;

private:
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace quillmere
