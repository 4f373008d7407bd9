#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// The process's memory use, in bytes (see kernel::ProcessMemoryStatus for where each comes from).
struct MemoryFootprint {
    std::uint64_t physFootprint = 0;      // private memory, resident or swapped
    std::uint64_t peakPhysFootprint = 0;  // highest resident size of the process's life
    std::uint64_t residentSize = 0;
    std::uint64_t compressedSize = 0;  // swapped out

    // Nothing when the process's memory cannot be read.
    static std::optional<MemoryFootprint> current();
    // The physical footprint in whole mebibytes, or -1 when it cannot be read.
    static std::int64_t currentMegabytes();

    // "phys_footprint: 1.5 MB (1572864 bytes) | peak: ... MB | resident: ... MB | compressed: ... MB"
    std::string description() const;
};

}  // namespace quillmere
