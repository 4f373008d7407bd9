#include "Utilities/MemoryFootprint.hpp"

#include "Platform/Kernel/ProcessMemory.hpp"

#include <fmt/format.h>

namespace quillmere {

std::optional<MemoryFootprint> MemoryFootprint::current() {
    const auto status = kernel::readProcessMemory();
    if (!status) return std::nullopt;
    return MemoryFootprint{status->footprint, status->peakResident, status->resident, status->swapped};
}

std::int64_t MemoryFootprint::currentMegabytes() {
    const auto footprint = current();
    return footprint ? static_cast<std::int64_t>(footprint->physFootprint >> 20) : -1;
}

std::string MemoryFootprint::description() const {
    constexpr double mebibyte = 1048576.0;
    return fmt::format("phys_footprint: {:.1f} MB ({} bytes) | peak: {:.1f} MB | resident: {:.1f} MB | compressed: "
                       "{:.1f} MB",
                       static_cast<double>(physFootprint) / mebibyte, physFootprint,
                       static_cast<double>(peakPhysFootprint) / mebibyte, static_cast<double>(residentSize) / mebibyte,
                       static_cast<double>(compressedSize) / mebibyte);
}

}  // namespace quillmere
