#pragma once

#include "Sonwright/Shared/PcmBuffer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere {

// Reuses buffers of one format for the copies captured audio takes on its way to the WAV
// files. Buffers up to the pool's capacity come from the free list (last released first);
// larger requests get a buffer of their own, which the pool does not keep. Safe from any thread.
class PCMBufferPool {
public:
    struct Stats {
        std::int64_t recycled = 0;   // requests served from the free list
        std::int64_t allocated = 0;  // requests within the capacity that made a new buffer
        std::int64_t oversized = 0;  // requests above the capacity
        std::int64_t rejected = 0;   // released buffers the pool could not keep

        bool operator==(const Stats&) const = default;
    };

    PCMBufferPool(sonwright::AudioFormat format, std::uint32_t frameCapacity, int maxFree);

    // A buffer whose frame length is `frameLength`; its samples are not cleared. None for 0.
    std::shared_ptr<sonwright::PcmBuffer> acquire(std::uint32_t frameLength);
    // Gives a buffer back; any buffer may be passed, only matching ones are kept.
    void release(std::shared_ptr<sonwright::PcmBuffer> buffer);
    // Empties the free list and logs and resets the counters.
    void drain();

    Stats stats() const;
    std::size_t freeCount() const;

private:
    bool matchesPool(const sonwright::PcmBuffer& buffer) const;

    const sonwright::AudioFormat format_;
    const std::uint32_t frameCapacity_;
    const int maxFree_;
    mutable std::mutex freeMutex_;
    std::vector<std::shared_ptr<sonwright::PcmBuffer>> free_;
    mutable std::mutex statsMutex_;
    Stats stats_;
};

}  // namespace quillmere
