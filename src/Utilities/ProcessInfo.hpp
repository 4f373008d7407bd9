#pragma once

#include <string>

namespace quillmere::ProcessInfo {

// The running system's name and kernel release ("Linux 6.1.0-18-amd64"), as crash reports and the
// diagnostic log header name it; "unknown" when the kernel does not say. Read once per process.
const std::string& operatingSystemVersionString();

enum class ThermalState { nominal, fair, serious, critical, unknown };

// How hot the machine runs, from the kernel's thermal zones: the hottest zone against its trip
// points (passive: fair, hot: serious, critical: critical). Unknown without readable zones.
ThermalState thermalState(const std::string& thermalRoot = "/sys/class/thermal");

}  // namespace quillmere::ProcessInfo
