#include "Audio/PCMBufferPool.hpp"

#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

namespace quillmere {

PCMBufferPool::PCMBufferPool(sonwright::AudioFormat format, std::uint32_t frameCapacity, int maxFree)
    : format_(format), frameCapacity_(frameCapacity), maxFree_(maxFree) {}

std::shared_ptr<sonwright::PcmBuffer> PCMBufferPool::acquire(std::uint32_t frameLength) {
    if (frameLength == 0) return nullptr;
    if (frameLength > frameCapacity_) {
        auto buffer = std::make_shared<sonwright::PcmBuffer>(format_, frameLength);
        buffer->setFrameLength(frameLength);
        std::lock_guard lock(statsMutex_);
        stats_.oversized += 1;
        return buffer;
    }
    std::shared_ptr<sonwright::PcmBuffer> buffer;
    {
        std::lock_guard lock(freeMutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (buffer) {
        std::lock_guard lock(statsMutex_);
        stats_.recycled += 1;
    } else {
        {
            std::lock_guard lock(statsMutex_);
            stats_.allocated += 1;
        }
        buffer = std::make_shared<sonwright::PcmBuffer>(format_, frameCapacity_);
    }
    buffer->setFrameLength(frameLength);
    return buffer;
}

void PCMBufferPool::release(std::shared_ptr<sonwright::PcmBuffer> buffer) {
    if (!buffer) return;
    if (!matchesPool(*buffer)) {
        std::lock_guard lock(statsMutex_);
        stats_.rejected += 1;
        return;
    }
    buffer->setFrameLength(0);
    std::lock_guard lock(freeMutex_);
    if (static_cast<int>(free_.size()) < maxFree_) free_.push_back(std::move(buffer));
}

void PCMBufferPool::drain() {
    {
        std::lock_guard lock(freeMutex_);
        free_.clear();
    }
    Stats s;
    {
        std::lock_guard lock(statsMutex_);
        s = std::exchange(stats_, Stats{});
    }
    const std::int64_t acquires = s.recycled + s.allocated;
    if (acquires < 1 && s.oversized < 1 && s.rejected < 1) return;
    const double percent = acquires > 0 ? static_cast<double>(s.recycled) / static_cast<double>(acquires) * 100.0 : 0.0;
    Log::audio().debug([&] {
        return fmt::format("[PCMBufferPool] drained — acquires={} recycled={} ({:.1f}%) allocated={} oversized={} "
                           "releasesRejected={}",
                           acquires, s.recycled, percent, s.allocated, s.oversized, s.rejected);
    });
}

PCMBufferPool::Stats PCMBufferPool::stats() const {
    std::lock_guard lock(statsMutex_);
    return stats_;
}

std::size_t PCMBufferPool::freeCount() const {
    std::lock_guard lock(freeMutex_);
    return free_.size();
}

bool PCMBufferPool::matchesPool(const sonwright::PcmBuffer& buffer) const {
    return buffer.frameCapacity() == frameCapacity_ && buffer.format() == format_;
}

}  // namespace quillmere
