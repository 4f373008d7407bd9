#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// The test sandbox: a run whose data folder and settings live apart from the user's own,
// chosen by `--data-dir <folder>` or QUILLMERE_DATA_DIR.
class BenchSandbox {
public:
    enum class Source { argument, environment };
    struct Resolution {
        std::string rootPath;  // absolute, normalised
        Source source = Source::environment;
    };

    // Resolved once per process from the process's own arguments and environment; resolved
    // again only when QUILLMERE_DATA_DIR changes, which only tests do (between cases of one
    // process). References handed out stay valid.
    static const std::optional<Resolution>& resolution();
    // The pure rule, for callers and tests that hold their own arguments and environment.
    static std::optional<Resolution> resolve(const std::vector<std::string>& arguments, const char* environmentValue,
                                             const std::string& workingDirectory);

    // "app.quillmere.sandbox." + the first 12 hex digits of SHA-256 of the path.
    static std::string defaultsSuiteName(const std::string& rootPath);

    // Names the sandbox on the log and standard output when one is active.
    static void logIfActive();

    // The process's own command line (argv), read from the system.
    static const std::vector<std::string>& processArguments();
};

}  // namespace quillmere
