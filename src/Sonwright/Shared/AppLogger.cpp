#include "Sonwright/Shared/AppLogger.hpp"

#include "Core/EnumText.hpp"
#include "Core/LogSink.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace sonwright {

namespace {

// Never destroyed, like the log destinations: a pool thread may still make a logger at exit.
std::mutex& stateMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::string& defaultSubsystemStorage() {
    static auto* subsystem = new std::string("com.halvora");
    return *subsystem;
}

quillmere::LogLevel sinkLevel(AppLogger::Level level) {
    // The same six levels in the same order.
    return static_cast<quillmere::LogLevel>(static_cast<int>(level));
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int raw) {
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

const char* AppLogger::consoleLabel(Level level) {
    static constexpr quillmere::EnumTextTable<Level, 6> kLabels{{
        {Level::debug, "DEBUG"},
        {Level::info, "INFO"},
        {Level::notice, "NOTICE"},
        {Level::warning, "WARN"},
        {Level::error, "ERROR"},
        {Level::fault, "FAULT"},
    }};
    return quillmere::enumText(kLabels, level, "INFO").data();
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(stateMutex());
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(stateMutex());
    defaultSubsystemStorage() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, const std::string& message) const {
    quillmere::LogOutput& out = quillmere::LogSink::output();
    // The system log keeps debug lines only when the engine's debugging is asked for. The message
    // carries no privacy marking, so the system log withholds it as it does any dynamic text.
    if (level != Level::debug || std::getenv("SONWRIGHT_DEBUG_LOG") != nullptr) {
        out.systemLog(sinkLevel(level), subsystem_ + ":" + category_, message, false);
    }
    if (out.hasFile()) out.file("Sonwright." + category_, quillmere::logLevelWord(sinkLevel(level)), message);
    // Written whether or not the system log kept the line.
    if (level >= Level::warning) out.mirror(consoleLine(level, category_, message) + "\n");
}

std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message) {
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("[{:02}:{:02}:{:02}.{:03}] [{}] [Sonwright.{}] {}", local.tm_hour, local.tm_min, local.tm_sec,
                       millis, consoleLabel(level), category, message);
}

}  // namespace sonwright
