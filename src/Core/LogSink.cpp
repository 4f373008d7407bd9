#include "Core/LogSink.hpp"

#include "Core/EnumText.hpp"
#include "Core/FileDescriptor.hpp"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace quillmere {

const char* logLevelWord(LogLevel level) {
    static constexpr EnumTextTable<LogLevel, 6> kWords{{
        {LogLevel::debug, "DEBUG"},
        {LogLevel::info, "INFO"},
        {LogLevel::notice, "NOTICE"},
        {LogLevel::warning, "WARNING"},
        {LogLevel::error, "ERROR"},
        {LogLevel::fault, "FAULT"},
    }};
    return enumText(kWords, level, "INFO").data();
}

namespace LogSink {
namespace {

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::notice:
        return LOG_NOTICE;
    case LogLevel::warning:
        return LOG_ERR;  // no separate warning type: written as errors
    case LogLevel::error:
        return LOG_ERR;
    case LogLevel::fault:
        return LOG_CRIT;
    }
    return LOG_INFO;
}

std::atomic<FileDestination*> attachedFile{nullptr};
std::atomic<LogOutput*> activeOverride{nullptr};

class ProcessLogOutput final : public LogOutput {
public:
    void systemLog(LogLevel level, const std::string& category, const std::string& message, bool isPublic) override {
        static std::once_flag opened;
        std::call_once(opened, [] { openlog(identifier().c_str(), LOG_PID, LOG_USER); });
        // Private text is withheld from the persisted system log; the mirror and the diagnostic
        // file carry it in full.
        if (isPublic) {
            ::syslog(syslogPriority(level), "[%s] %s", category.c_str(), message.c_str());
        } else {
            ::syslog(syslogPriority(level), "[%s] <private>", category.c_str());
        }
    }
    void mirror(const std::string& line) override {
        // One write call per line (unless the system takes it in parts) so lines of different
        // threads never interleave. A line standard error refuses is reported on standard output.
        if (const int error = FileDescriptor::writeAll(STDERR_FILENO, line.data(), line.size())) {
            std::printf("Failed to write to stderr: %s\n", std::strerror(error));
        }
    }
    void file(const std::string& category, const char* levelWord, const std::string& message) override {
        if (auto* destination = attachedFile.load(std::memory_order_acquire)) {
            destination->write(category, levelWord, message);
        }
    }
    bool hasFile() const override {
        auto* destination = attachedFile.load(std::memory_order_acquire);
        return destination != nullptr && destination->isOpen();
    }
};

}  // namespace

const std::string& identifier() {
    // A Linux executable carries no bundle identifier, so the fallback is the identifier.
    // Never destroyed: the system log keeps pointing at it after openlog.
    static const auto* value = new std::string("app.quillmere");
    return *value;
}

LogOutput& output() {
    if (auto* o = activeOverride.load(std::memory_order_acquire)) return *o;
    // Never destroyed: pool threads may still log while static destructors run at exit.
    static auto* process = new ProcessLogOutput;
    return *process;
}

void attachFile(FileDestination& destination) { attachedFile.store(&destination, std::memory_order_release); }

ScopedOverride::ScopedOverride(LogOutput& output) { activeOverride.store(&output, std::memory_order_release); }

ScopedOverride::~ScopedOverride() { activeOverride.store(nullptr, std::memory_order_release); }

}  // namespace LogSink
}  // namespace quillmere
