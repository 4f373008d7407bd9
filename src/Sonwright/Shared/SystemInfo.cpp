#include "Sonwright/Shared/SystemInfo.hpp"

#include "Sonwright/Shared/AppLogger.hpp"

#include <fmt/format.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace sonwright::SystemInfo {

namespace {
std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto value = line.substr(colon + 1);
                auto start = value.find_first_not_of(" \t");
                return start == std::string::npos ? std::string() : value.substr(start);
            }
        }
    }
    return "UnknownChip";
}

std::string memoryText() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return "unknown";
    double gb = static_cast<double>(pages) * static_cast<double>(pageSize) / (1024.0 * 1024.0 * 1024.0);
    return fmt::format("{:.0f} GB", gb);
}
}  // namespace

std::string summary() {
    struct utsname names {};
    std::string system = "Linux";
    std::string arch = "unknown";
    if (uname(&names) == 0) {
        system = std::string(names.sysname) + " " + names.release;
        arch = names.machine;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    return fmt::format("{}, arch={}, chip={}, cores={}/{}, mem={}, rosetta=false", system, arch, cpuModel(), online,
                       configured, memoryText());
}

void logOnce(const AppLogger& logger) {
    static std::atomic<bool> logged{false};
    if (logged.exchange(true)) return;
    logger.info("Host environment: " + summary());
}

}  // namespace sonwright::SystemInfo
