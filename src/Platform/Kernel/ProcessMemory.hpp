#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::kernel {

// The process's memory from /proc/self/status, in bytes. The private footprint is the anonymous
// memory the process owns, resident (RssAnon) or swapped out (VmSwap); the peak is the highest
// resident size (VmHWM); the compressed share is what went to swap, which compressed swap keeps
// compressed.
struct ProcessMemoryStatus {
    std::uint64_t footprint = 0;
    std::uint64_t peakResident = 0;
    std::uint64_t resident = 0;
    std::uint64_t swapped = 0;
};

// Nothing when the file cannot be read or lacks VmRSS.
std::optional<ProcessMemoryStatus> readProcessMemory();
std::optional<ProcessMemoryStatus> parseProcessStatus(std::string_view text);

// Hands the heap's free memory back to the system (malloc_trim); returns how far the resident
// size fell meanwhile, in bytes (0 when it did not).
std::uint64_t releaseFreeHeapMemory();

}  // namespace quillmere::kernel
