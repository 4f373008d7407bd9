#include "Utilities/BenchSandbox.hpp"

#include "Core/Text.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace quillmere {

const std::vector<std::string>& BenchSandbox::processArguments() {
    static const std::vector<std::string> arguments = [] {
        std::vector<std::string> out;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string current;
        for (char c : all) {
            if (c == '\0') {
                out.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        if (!current.empty()) out.push_back(current);
        return out;
    }();
    return arguments;
}

std::optional<BenchSandbox::Resolution> BenchSandbox::resolve(const std::vector<std::string>& arguments,
                                                              const char* environmentValue,
                                                              const std::string& workingDirectory) {
    std::optional<std::string> raw;
    Source source = Source::environment;
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--data-dir" && arguments[i + 1].rfind("--", 0) != 0) {
            raw = arguments[i + 1];
            source = Source::argument;
            break;
        }
    }
    if (!raw && environmentValue != nullptr) raw = std::string(environmentValue);
    if (!raw) return std::nullopt;
    const std::string trimmed(text::trimmed(*raw));
    if (trimmed.empty()) return std::nullopt;
    std::filesystem::path path(trimmed);
    if (path.is_relative()) path = std::filesystem::path(workingDirectory) / path;
    std::string normal = path.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return Resolution{normal, source};
}

namespace {
struct Resolved {
    std::optional<std::string> environmentValue;
    std::optional<BenchSandbox::Resolution> value;
};
// Never freed: callers keep references to what they were given.
std::atomic<const Resolved*> latest{nullptr};
std::mutex resolving;

bool sameValue(const std::optional<std::string>& known, const char* current) {
    return current == nullptr ? !known.has_value() : known.has_value() && *known == current;
}
}  // namespace

const std::optional<BenchSandbox::Resolution>& BenchSandbox::resolution() {
    const char* environmentValue = std::getenv("QUILLMERE_DATA_DIR");
    const Resolved* known = latest.load(std::memory_order_acquire);
    if (known != nullptr && sameValue(known->environmentValue, environmentValue)) return known->value;
    std::lock_guard lock(resolving);
    known = latest.load(std::memory_order_acquire);
    if (known != nullptr && sameValue(known->environmentValue, environmentValue)) return known->value;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    auto* fresh = new Resolved{environmentValue ? std::optional<std::string>(environmentValue) : std::nullopt,
                               resolve(processArguments(), environmentValue, ec ? "/" : cwd.string())};
    latest.store(fresh, std::memory_order_release);
    return fresh->value;
}

std::string BenchSandbox::defaultsSuiteName(const std::string& rootPath) {
    return "app.quillmere.sandbox." + crypto::sha256Hex(std::string_view(rootPath)).substr(0, 12);
}

void BenchSandbox::logIfActive() {
    const auto& active = resolution();
    if (!active) return;
    const std::string line =
        fmt::format("🧪 [BenchSandbox] data folder {} (from {}), defaults suite {}; "
                    "the keychain is not used",
                    active->rootPath, active->source == Source::argument ? "--data-dir" : "QUILLMERE_DATA_DIR",
                    defaultsSuiteName(active->rootPath));
    Log::app().notice(line);
    // The MCP server's standard output carries its protocol and nothing else.
    const auto& arguments = processArguments();
    const bool protocolOnStdout = std::find(arguments.begin(), arguments.end(), "--mcp-server") != arguments.end();
    std::FILE* out = protocolOnStdout ? stderr : stdout;
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
}

}  // namespace quillmere
