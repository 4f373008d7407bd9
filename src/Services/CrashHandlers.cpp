#include "Services/CrashReporter.hpp"

#include "Core/FileDescriptor.hpp"
#include "Utilities/AppPaths.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

namespace quillmere::CrashHandlers {

namespace {

// Everything the signal path needs is prepared here at install time.
char pendingPath[4096];
char reportPrefix[4096];  // the common fields up to the opening quote of the time stamp
std::size_t reportPrefixLength = 0;
std::atomic<bool> reportWritten{false};
std::atomic<bool> installed{false};
alignas(16) char alternateStack[64 * 1024];
char signalReport[64 * 1024];

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The loaded modules, listed at install time (the loader's own list is not safe to walk inside
// a signal handler), so that a frame can be written as "<module>+0x<offset>": an address that
// can be symbolised against the module's file whatever address it was loaded at.
struct Module {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uintptr_t bias = 0;
    char name[128] = {};
};
Module modules[512];
std::size_t moduleCount = 0;

int collectModule(dl_phdr_info* info, std::size_t, void*) {
    if (moduleCount >= std::size(modules)) return 1;
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        low = std::min(low, begin);
        high = std::max(high, static_cast<std::uintptr_t>(begin + header.p_memsz));
    }
    if (low >= high) return 0;
    Module& module = modules[moduleCount++];
    module.start = low;
    module.end = high;
    module.bias = info->dlpi_addr;
    const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (path[0] == '\0') {
        // The executable itself has no name in this list.
        static char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        path = self;
    }
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    const std::size_t length = std::min(std::strlen(base), sizeof module.name - 1);
    std::memcpy(module.name, base, length);
    module.name[length] = '\0';
    return 0;
}

const Module* moduleContaining(std::uintptr_t address) {
    for (std::size_t i = 0; i < moduleCount; ++i) {
        if (address >= modules[i].start && address < modules[i].end) return &modules[i];
    }
    return nullptr;
}

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    }
    return "signal";
}

// A bounded writer into a fixed buffer, safe inside a signal handler.
struct Writer {
    char* out;
    std::size_t capacity;
    std::size_t length = 0;
    void raw(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && length + 1 < capacity; ++i) out[length++] = text[i];
    }
    void raw(const char* text) { raw(text, std::strlen(text)); }
    void number(unsigned long value, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < 24);
        for (int i = n; i < width; ++i) raw("0", 1);
        while (n > 0) raw(&digits[--n], 1);
    }
    void hex(std::uintptr_t value) {
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        raw("0x", 2);
        while (n > 0) raw(&digits[--n], 1);
    }
    // JSON string content: quotes, backslashes and control characters escaped.
    void escaped(const char* text) {
        for (const char* p = text; *p != '\0'; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') {
                raw("\\", 1);
                raw(p, 1);
            } else if (c == '\n') {
                raw("\\n", 2);
            } else if (c < 0x20) {
                raw("\\u00", 4);
                raw(&"0123456789abcdef"[c >> 4], 1);
                raw(&"0123456789abcdef"[c & 0xF], 1);
            } else {
                raw(p, 1);
            }
        }
    }
};

// "yyyy-MM-ddTHH:mm:ssZ" without the C library's time functions (not signal-safe).
void writeUtcTimestamp(Writer& w) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long seconds = now.tv_sec;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long year = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    w.number(static_cast<unsigned long>(year), 4);
    w.raw("-");
    w.number(month, 2);
    w.raw("-");
    w.number(day, 2);
    w.raw("T");
    w.number(static_cast<unsigned long>(rest / 3600), 2);
    w.raw(":");
    w.number(static_cast<unsigned long>((rest % 3600) / 60), 2);
    w.raw(":");
    w.number(static_cast<unsigned long>(rest % 60), 2);
    w.raw("Z");
}

void writePendingFile(const char* bytes, std::size_t length) {
    // Only async-signal-safe calls here: open, write, close.
    const FileDescriptor fd(::open(pendingPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd) (void)fd.writeAll(bytes, length);
}

void onFatalSignal(int sig) {
    if (!reportWritten.exchange(true)) {
        Writer w{signalReport, sizeof signalReport};
        w.raw(reportPrefix, reportPrefixLength);
        writeUtcTimestamp(w);
        w.raw("\",\"diagnostics\":{\"type\":\"uncaught_exception\",\"name\":\"");
        w.raw(signalName(sig));
        w.raw("\",\"callStack\":\"");
        void* frames[maxFrames];
        const int count = backtrace(frames, maxFrames);
        for (int i = 0; i < count; ++i) {
            if (i > 0) w.raw("\\n");
            w.number(static_cast<unsigned long>(i));
            w.raw(" ");
            const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
            w.hex(address);
            if (const Module* module = moduleContaining(address)) {
                w.raw(" ");
                w.escaped(module->name);
                w.raw("+");
                w.hex(address - module->bias);
            }
        }
        w.raw("\"}}");
        writePendingFile(signalReport, w.length);
    }
    // Die the way the signal would have killed us (the handler was reset on entry).
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && readable != nullptr ? readable : name;
    std::free(readable);
    return out;
}

[[noreturn]] void onTerminate() {
    if (!reportWritten.exchange(true)) {
        std::string name = "std::terminate";
        if (const std::type_info* type = abi::__cxa_current_exception_type()) name = demangle(type->name());
        void* frames[maxFrames];
        const int count = backtrace(frames, maxFrames);
        std::string stack;
        if (char** symbols = backtrace_symbols(frames, count)) {
            for (int i = 0; i < count; ++i) {
                if (i > 0) stack += '\n';
                stack += symbols[i];
            }
            std::free(symbols);
        }
        nlohmann::json report = CrashReporter::commonEnvelope("uncaught_exception", CrashReporter::nowTimestamp());
        report["diagnostics"] = {{"type", "uncaught_exception"}, {"name", name}, {"callStack", stack}};
        std::string bytes;
        try {
            bytes = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (...) {}
        if (!bytes.empty()) writePendingFile(bytes.data(), bytes.size());
    }
    std::abort();
}

}  // namespace

void install(const std::filesystem::path& dataDirectory) {
    const std::string path = (dataDirectory / "pending-exception.json").string();
    if (path.size() >= sizeof pendingPath) return;
    std::memcpy(pendingPath, path.c_str(), path.size() + 1);

    // The common fields, with the time stamp left open: keys come out sorted and "timestamp"
    // sorts last, so the text ends in `"timestamp":""}`.
    std::string prefix = CrashReporter::commonEnvelope("uncaught_exception", "").dump();
    const std::string tail = "\"timestamp\":\"\"}";
    if (prefix.size() < tail.size() || prefix.compare(prefix.size() - tail.size(), tail.size(), tail) != 0) return;
    prefix.resize(prefix.size() - 2);  // keep the opening quote of the value
    if (prefix.size() >= sizeof reportPrefix) return;
    std::memcpy(reportPrefix, prefix.data(), prefix.size());
    reportPrefixLength = prefix.size();

    if (installed.exchange(true)) return;
    moduleCount = 0;
    dl_iterate_phdr(collectModule, nullptr);
    void* warmUp[1];
    backtrace(warmUp, 1);  // loads the unwinder now, not inside a signal handler

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);  // a stack overflow still gets its report
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : fatalSignals) sigaction(sig, &action, nullptr);
    std::set_terminate(onTerminate);
}

void install() {
    try {
        install(AppPaths::dataDirectory());
    } catch (const std::exception&) {
        // No data folder: nowhere to keep a report.
    }
}

}  // namespace quillmere::CrashHandlers
