#pragma once

#include <string>

namespace sonwright {

class AppLogger;

namespace SystemInfo {
// One line describing the host: system, architecture, processor, cores, memory.
std::string summary();
// Logs "Host environment: " + summary() once per process; later calls do nothing.
void logOnce(const AppLogger& logger);
}  // namespace SystemInfo

}  // namespace sonwright
