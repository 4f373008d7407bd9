#include "Sonwright/Shared/SystemInfo.hpp"

#include "Sonwright/Shared/AppLogger.hpp"

#include <fmt/format.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

extern "C" int get_current_task_port(void) { return static_cast<int>(getpid()); }

namespace sonwright::SystemInfo {

namespace {
std::string memoryText() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return "unknown";
    double gb = static_cast<double>(pages) * static_cast<double>(pageSize) / (1024.0 * 1024.0 * 1024.0);
    return fmt::format("{:.0f} GB", gb);
}

std::string trimmed(const std::string& text) {
    const auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

std::filesystem::path statusFile() {
    return std::filesystem::path("/proc") / std::to_string(get_current_task_port()) / "status";
}
}  // namespace

std::string detail::chipName(const std::filesystem::path& cpuinfo, const std::filesystem::path& model) {
    std::ifstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (auto value = trimmed(line.substr(colon + 1)); !value.empty()) return value;
    }
    std::ifstream modelIn(model);
    // The file may end in a zero byte; the name stops there.
    if (std::getline(modelIn, line, '\0')) {
        if (auto value = trimmed(line); !value.empty()) return value;
    }
    return "UnknownChip";
}

std::optional<std::uint64_t> detail::statusBytes(const std::filesystem::path& status, const std::string& key) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) != 0) continue;
        try {
            std::size_t used = 0;
            const std::string value = trimmed(line.substr(key.size() + 1));
            const unsigned long long kilobytes = std::stoull(value, &used);
            if (trimmed(value.substr(used)) != "kB") return std::nullopt;
            return static_cast<std::uint64_t>(kilobytes) * 1024u;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> currentResidentMemoryBytes() { return detail::statusBytes(statusFile(), "VmRSS"); }

std::optional<std::uint64_t> peakResidentMemoryBytes() { return detail::statusBytes(statusFile(), "VmHWM"); }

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
    return fmt::format("{}, arch={}, chip={}, cores={}/{}, mem={}, rosetta=false", system, arch,
                       detail::chipName("/proc/cpuinfo", "/sys/firmware/devicetree/base/model"), online, configured,
                       memoryText());
}

void logOnce(const AppLogger& logger) {
    static std::atomic<bool> logged{false};
    if (logged.exchange(true)) return;
    logger.info("Host environment: " + summary());
}

}  // namespace sonwright::SystemInfo
