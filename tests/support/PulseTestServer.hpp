#pragma once

#include "support/TempDirFixture.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// A private PulseAudio daemon run as the test user on a runtime folder of its own, with null
// sinks and null sources (the first of each is the default; each is described by its name,
// its monitor as "Monitor of <name>"), reachable only through its own
// socket. While the object lives PULSE_SERVER and PULSE_RUNTIME_PATH point at it. Tests that
// change defaults or stop the server mid-test each start one, so nothing leaks between tests.
class PulseTestServer {
public:
    struct Options {
        std::vector<std::string> sinks{"quillmere_sink"};
        std::vector<std::string> sources{"quillmere_source"};
    };

    PulseTestServer() : PulseTestServer(Options{}) {}
    explicit PulseTestServer(Options options);
    ~PulseTestServer();
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    // False when pulseaudio is not installed or did not come up.
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return dir_.path(); }

    // Runs `pactl` against this server and waits for it; its standard output goes to `output`.
    int pactl(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
    // Starts `paplay` playing a file on a sink; waitFor() or kill it.
    pid_t play(const std::filesystem::path& file, const std::string& sink) const;
    // The same, returning once the server lists the player's stream as running (0 when it never
    // does within ten seconds).
    pid_t playAndWait(const std::filesystem::path& file, const std::string& sink) const;
    static int waitFor(pid_t child);

    // Ends the daemon now (as a crash would), mid-test.
    void kill();

private:
    pid_t spawn(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& output) const;

    TempDir dir_;
    std::string address_;
    pid_t daemon_ = 0;
    bool ready_ = false;
    std::optional<ScopedEnv> server_;
    std::optional<ScopedEnv> runtime_;
};

}  // namespace quillmere::testing
