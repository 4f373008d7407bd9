#include "Utilities/ProcessInfo.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

namespace quillmere::ProcessInfo {

const std::string& operatingSystemVersionString() {
    static const std::string value = [] {
        utsname u{};
        if (::uname(&u) != 0) return std::string("unknown");
        return std::string(u.sysname) + " " + u.release;
    }();
    return value;
}

namespace {

std::optional<long long> readNumber(const std::filesystem::path& file) {
    std::ifstream in(file);
    long long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

std::string readWord(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
}

}  // namespace

ThermalState thermalState(const std::string& thermalRoot) {
    std::error_code error;
    bool anyZone = false;
    ThermalState worst = ThermalState::nominal;
    for (const auto& entry : std::filesystem::directory_iterator(thermalRoot, error)) {
        if (!entry.path().filename().string().starts_with("thermal_zone")) continue;
        const auto temperature = readNumber(entry.path() / "temp");
        if (!temperature) continue;
        anyZone = true;
        for (int trip = 0;; ++trip) {
            const auto prefix = entry.path() / ("trip_point_" + std::to_string(trip));
            const auto limit = readNumber(prefix.string() + "_temp");
            if (!limit) break;
            if (*limit <= 0 || *temperature < *limit) continue;
            const std::string type = readWord(prefix.string() + "_type");
            const ThermalState reached = type == "critical"  ? ThermalState::critical
                                         : type == "hot"     ? ThermalState::serious
                                         : type == "passive" ? ThermalState::fair
                                                             : ThermalState::nominal;
            worst = std::max(worst, reached);
        }
    }
    return anyZone ? worst : ThermalState::unknown;
}

}  // namespace quillmere::ProcessInfo
