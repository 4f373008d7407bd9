#include "Audio/RefSpliceDurableLog.hpp"

#include "Core/FileDescriptor.hpp"
#include "Core/Instant.hpp"
#include "Core/SerialQueue.hpp"
#include "Utilities/AppPaths.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <filesystem>
#include <system_error>

namespace quillmere::RefSpliceDurableLog {

namespace {

SerialQueue& queue() {
    static SerialQueue logQueue("app.quillmere.refsplice-durable-log");
    return logQueue;
}

}  // namespace

void append(const std::string& source, const std::vector<Entry>& entries) {
    if (entries.empty()) return;
    std::string line = Instant::now().iso8601String() + "\tsplice\tsource=" + source + "\t";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) line += ",";
        line += fmt::format("{:+.2f}s@{:.1f}s", entries[i].deltaSeconds, entries[i].atSeconds);
    }
    queue().post([line = std::move(line)] { appendLine(line); });
}

void appendLine(const std::string& line) {
    std::filesystem::path file;
    try {
        file = AppPaths::dataDirectory() / "system-tap-dropouts.log";
    } catch (const std::exception&) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const auto fd = FileDescriptor::open(file, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return;
    (void)fd.writeAll(line + "\n");  // a line that cannot be written is dropped
}

void waitForPendingWrites() {
    try {
        queue().sync([] {});
    } catch (const std::exception&) {}
}

}  // namespace quillmere::RefSpliceDurableLog
