#include "Utilities/DiagnosticLogSink.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/FileDescriptor.hpp"
#include "Core/SerialQueue.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/ProcessInfo.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

extern char** environ;

namespace quillmere {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

namespace {

std::tm localTm(WallClock::time_point when) {
    const std::time_t t = WallClock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string applicationVersion() {
#ifdef QUILLMERE_VERSION
    return QUILLMERE_VERSION;
#else
    return "dev";
#endif
}

// Variables that hand a key, token, password or cookie to a test run are named for it; their
// values stay out of a file that users send to support. Each part of the name (between "_",
// "-" or ".") is compared without regard to case, plurals included; a part ending in "KEY"
// ("OPENAIKEY") counts as a key.
bool carriesSecret(std::string_view name) {
    static constexpr std::string_view secretWords[] = {"KEY",        "APIKEY", "SECRET", "TOKEN",
                                                       "PASSWORD",   "PASSWD", "PASS",   "PASSPHRASE",
                                                       "CREDENTIAL", "AUTH",   "BEARER", "COOKIE"};
    const auto isWord = [](std::string_view word) {
        return std::find(std::begin(secretWords), std::end(secretWords), word) != std::end(secretWords);
    };
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find_first_of("_-.", start), name.size());
        std::string part(name.substr(start, end - start));
        std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) { return std::toupper(c); });
        const std::string_view word = part;
        const std::string_view singular = word.ends_with('S') ? word.substr(0, word.size() - 1) : word;
        if (isWord(word) || isWord(singular) || singular.ends_with("KEY")) return true;
        start = end + 1;
    }
    return false;
}

std::string quillmereFlags() {
    std::map<std::string, std::string> sorted;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.rfind("QUILLMERE_", 0) != 0) continue;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        // A value with a line feed must not write header lines of its own.
        const std::string value =
            carriesSecret(name) ? std::string("<redacted>") : DevLogger::escapeControlCharacters(entry.substr(eq + 1));
        sorted.emplace(DevLogger::escapeControlCharacters(name), value);
    }
    if (sorted.empty()) return "(none)";
    std::string out;
    for (const auto& [name, value] : sorted) {
        if (!out.empty()) out += ' ';
        out += name + "=" + value;
    }
    return out;
}

std::string processMode() {
    const auto& args = BenchSandbox::processArguments();
    return std::find(args.begin(), args.end(), "--mcp-server") != args.end() ? "mcp" : "app";
}

}  // namespace

struct DiagnosticLogSink::State {
    fs::path fileURL = "/dev/null";
    FileDescriptor handle;
    std::int64_t capBytes = sizeCap;
    // Touched only on the queue.
    std::int64_t bytesWritten = 0;
    bool capped = false;
    bool writeFailed = false;
    // Declared last, so it is destroyed first: its shutdown lets the writes already enqueued
    // finish while everything they touch still exists.
    SerialQueue queue{"app.quillmere.diagnostic-log"};

    void enqueue(std::function<void()> job) { queue.post(std::move(job)); }

    void appendOnQueue(const std::string& text) {
        if (writeFailed || !handle) return;
        const int error = handle.writeAll(text);
        if (error == 0) {
            bytesWritten += static_cast<std::int64_t>(text.size());
            return;
        }
        writeFailed = true;
        const std::string description = std::strerror(error);
        Log::system().error("Diagnostic log write failed (disk full?) — file logging stopped: " + description);
        (void)handle.writeAll("# WRITE FAILED (" + description + ") — logging stopped\n");
    }
};

DiagnosticLogSink::DiagnosticLogSink(std::optional<fs::path> directory, std::int64_t capBytes)
    : state_(std::make_unique<State>()) {
    state_->capBytes = capBytes;

    std::optional<fs::path> folder = directory;
    if (!folder) {
        try {
            folder = AppPaths::dataDirectory() / "DiagnosticLogs";
        } catch (const std::exception&) {
            folder.reset();
        }
    }
    if (!folder) return;  // no data folder: "/dev/null", nothing written

    try {
        ensureDirectory(*folder, kOwnerAll);  // the logs can hold transcript text
    } catch (const FileError&) {}
    cleanupOldFiles(*folder);
    const std::string mode = processMode();
    const auto created = WallClock::now();
    state_->fileURL = *folder / fileName(mode, created, static_cast<int>(getpid()));
    // A new, empty file private to the user: it can hold transcript text.
    state_->handle = FileDescriptor::open(state_->fileURL, O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::string header;
    header += "# Quillmere diagnostic log — " + formatTimestamp(created) + "\n";
    header += fmt::format("# version={} os={} mode={} pid={}\n", applicationVersion(),
                          ProcessInfo::operatingSystemVersionString(), mode, getpid());
    header += "# flags=" + quillmereFlags() + "\n";
    header += "# NOTE: this file can include transcript text (your own content). It is\n";
    header += "# stored locally only; review before sharing with support.\n";
    header += "# Disable with: quillmere --disable-diagnostics\n";
    state_->enqueue([s = state_.get(), header] { s->appendOnQueue(header); });
}

DiagnosticLogSink::~DiagnosticLogSink() = default;

const fs::path& DiagnosticLogSink::fileURL() const { return state_->fileURL; }

void DiagnosticLogSink::write(const std::string& category, const std::string& level, const std::string& message) {
    const auto when = WallClock::now();
    state_->enqueue([s = state_.get(), when, category, level, message] {
        if (s->capped) return;
        s->appendOnQueue(formatTimestamp(when) + " [" + category + "] " + level + " " + message + "\n");
        if (s->bytesWritten > s->capBytes) {
            s->capped = true;
            s->appendOnQueue(fmt::format("# SIZE CAP REACHED ({} bytes) — logging stopped\n", s->capBytes));
        }
    });
}

bool DiagnosticLogSink::flush(double timeoutSeconds) {
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto flag = std::make_shared<bool>(false);
    state_->enqueue([done, flag] {
        std::lock_guard lock(done->first);
        *flag = true;
        done->second.notify_all();
    });
    std::unique_lock lock(done->first);
    return done->second.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return *flag; });
}

std::string DiagnosticLogSink::formatTimestamp(WallClock::time_point when) {
    const std::tm tm = localTm(when);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis < 0 ? millis + 1000 : millis));
}

std::string DiagnosticLogSink::fileName(const std::string& mode, WallClock::time_point created, int pid) {
    const std::tm tm = localTm(created);
    return fmt::format("diag-{}-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}.log", mode, tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, pid);
}

std::optional<std::int32_t> DiagnosticLogSink::ownerPid(const std::string& name) {
    std::string stem = fs::path(name).stem().string();
    std::string last;
    size_t start = 0;
    while (start <= stem.size()) {
        const size_t dash = stem.find('-', start);
        const std::string piece = stem.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (!piece.empty()) last = piece;
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    if (last.empty() || last.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    size_t i = 0;
    if (last[0] == '-' || last[0] == '+') i = 1;
    if (i == last.size()) return std::nullopt;
    for (; i < last.size(); ++i) {
        if (last[i] < '0' || last[i] > '9') return std::nullopt;
        value = value * 10 + (last[i] - '0');
    }
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(last[0] == '-' ? -value : value);
}

void DiagnosticLogSink::cleanupOldFiles(const fs::path& folder) {
    struct Entry {
        fs::path path;
        std::optional<fs::file_time_type> modified;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& item : it) {
        const std::string name = item.path().filename().string();
        if (name.rfind("diag-", 0) != 0 || item.path().extension() != ".log") continue;
        std::error_code timeError;
        const auto time = fs::last_write_time(item.path(), timeError);
        entries.push_back({item.path(), timeError ? std::nullopt : std::optional(time)});
    }
    // Newest first; an unreadable date counts as the distant past.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (!a.modified) return false;
        if (!b.modified) return true;
        return *a.modified > *b.modified;
    });
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                               std::chrono::duration<double>(maxAgeSeconds));
    for (size_t position = 0; position < entries.size(); ++position) {
        const Entry& entry = entries[position];
        const bool tooOld = !entry.modified || *entry.modified < cutoff;
        if (position < static_cast<size_t>(keptFiles) && !tooOld) continue;
        const auto owner = ownerPid(entry.path.filename().string());
        if (owner && *owner > 0 && ::kill(static_cast<pid_t>(*owner), 0) == 0) continue;  // still alive
        std::error_code removeError;
        fs::remove(entry.path, removeError);
    }
}

}  // namespace quillmere
