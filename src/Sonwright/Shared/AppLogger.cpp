#include "Sonwright/Shared/AppLogger.hpp"

#include "Core/FileDescriptor.hpp"

#include <fmt/format.h>

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace sonwright {

namespace {

std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}

std::string& defaultSubsystemStorage() {
    static std::string subsystem = "com.halvora";
    return subsystem;
}

int syslogPriority(AppLogger::Level level) {
    switch (level) {
    case AppLogger::Level::debug:
        return LOG_DEBUG;
    case AppLogger::Level::info:
        return LOG_INFO;
    case AppLogger::Level::notice:
        return LOG_NOTICE;
    // Warnings share the error type of the system log; only the console label differs.
    case AppLogger::Level::warning:
    case AppLogger::Level::error:
        return LOG_ERR;
    case AppLogger::Level::fault:
        return LOG_CRIT;
    }
    return LOG_INFO;
}

void syslogSink(AppLogger::Level level, const std::string& subsystem, const std::string& category,
                const std::string& message) {
    // Debug lines are kept out of the system log unless the engine's debugging is asked for.
    if (level == AppLogger::Level::debug && !std::getenv("SONWRIGHT_DEBUG_LOG")) return;
    syslog(syslogPriority(level), "[%s:%s] %s", subsystem.c_str(), category.c_str(), message.c_str());
}

AppLogger::Sink& sinkStorage() {
    static AppLogger::Sink sink = syslogSink;
    return sink;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int raw) {
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

const char* AppLogger::consoleLabel(Level level) {
    switch (level) {
    case Level::debug:
        return "DEBUG";
    case Level::info:
        return "INFO";
    case Level::notice:
        return "NOTICE";
    case Level::warning:
        return "WARN";
    case Level::error:
        return "ERROR";
    case Level::fault:
        return "FAULT";
    }
    return "INFO";
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(stateMutex());
    return defaultSubsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(stateMutex());
    defaultSubsystemStorage() = std::move(subsystem);
}

void AppLogger::setSystemLogSink(Sink sink) {
    std::lock_guard lock(stateMutex());
    sinkStorage() = sink ? std::move(sink) : Sink(syslogSink);
}

void AppLogger::resetSystemLogSink() { setSystemLogSink(nullptr); }

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, const std::string& message) const {
    Sink sink;
    {
        std::lock_guard lock(stateMutex());
        sink = sinkStorage();
    }
    if (sink) sink(level, subsystem_, category_, message);
    if (level >= Level::warning) logToConsoleSynchronously(level, category_, message);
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

void AppLogger::logToConsoleSynchronously(Level level, const std::string& category, const std::string& message) {
    std::string line = consoleLine(level, category, message) + "\n";
    // One write call per line, so lines from several threads never interleave.
    if (const int error = quillmere::FileDescriptor::writeAll(STDERR_FILENO, line.data(), line.size())) {
        std::printf("Failed to write to stderr: %s\n", std::strerror(error));
    }
}

}  // namespace sonwright
