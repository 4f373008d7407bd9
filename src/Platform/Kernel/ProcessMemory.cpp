#include "Platform/Kernel/ProcessMemory.hpp"

#include <malloc.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmere::kernel {

std::optional<ProcessMemoryStatus> parseProcessStatus(std::string_view text) {
    std::optional<std::uint64_t> rss, hwm, anon, swap;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            const auto name = line.substr(0, colon);
            auto rest = line.substr(colon + 1);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            std::uint64_t kib = 0;
            const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
            if (ec == std::errc() && std::string_view(ptr, rest.data() + rest.size() - ptr) == " kB") {
                const std::uint64_t bytes = kib * 1024;
                if (name == "VmRSS") rss = bytes;
                if (name == "VmHWM") hwm = bytes;
                if (name == "RssAnon") anon = bytes;
                if (name == "VmSwap") swap = bytes;
            }
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (!rss) return std::nullopt;
    ProcessMemoryStatus status;
    status.resident = *rss;
    status.peakResident = hwm.value_or(*rss);
    status.swapped = swap.value_or(0);
    status.footprint = anon.value_or(*rss) + status.swapped;
    return status;
}

std::optional<ProcessMemoryStatus> readProcessMemory() {
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parseProcessStatus(text.str());
}

std::uint64_t releaseFreeHeapMemory() {
    const auto before = readProcessMemory();
    ::malloc_trim(0);
    const auto after = readProcessMemory();
    if (!before || !after || after->resident >= before->resident) return 0;
    return before->resident - after->resident;
}

}  // namespace quillmere::kernel
