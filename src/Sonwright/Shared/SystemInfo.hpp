#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sonwright {

class AppLogger;

namespace SystemInfo {
// Both describe a Mac build; this build runs on neither kind of Mac.
inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = false;

// The process's resident memory now and at its peak, in bytes; nothing when the kernel's
// figures cannot be read.
std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// One line describing the host: "<system> <release>, arch=..., chip=..., cores=online/all,
// mem=..., rosetta=false".
std::string summary();
// Logs "Host environment: " + summary() once per process; later calls do nothing.
void logOnce(const AppLogger& logger);

namespace detail {
// The processor's name from a cpuinfo file, else the machine's model name from a model file,
// else "UnknownChip".
std::string chipName(const std::filesystem::path& cpuinfo, const std::filesystem::path& model);
// A "<key>: <n> kB" line of a process status file, in bytes.
std::optional<std::uint64_t> statusBytes(const std::filesystem::path& status, const std::string& key);
}  // namespace detail
}  // namespace SystemInfo

}  // namespace sonwright

// The process whose memory the probes read (the identifier its /proc entry is named by).
extern "C" int get_current_task_port(void);
