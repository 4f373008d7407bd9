#include "support/PulseTestServer.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillmere::testing {

PulseTestServer::PulseTestServer(Options options) {
    const std::string home = dir_.path().string();
    const std::string socket = home + "/native";
    address_ = "unix:" + socket;
    std::vector<std::string> arguments = {"pulseaudio",
                                          "-n",
                                          "--daemonize=no",
                                          "--exit-idle-time=-1",
                                          "--disable-shm=true",
                                          "--log-target=file:" + home + "/daemon.log",
                                          "-L",
                                          "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    for (const auto& sink : options.sinks) {
        arguments.insert(arguments.end(),
                         {"-L", "module-null-sink sink_name=" + sink + " sink_properties=device.description=" + sink});
    }
    for (const auto& source : options.sources) {
        arguments.insert(arguments.end(),
                         {"-L", "module-null-source source_name=" + source + " description=" + source});
    }
    std::vector<std::string> environment = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home,
                                            "PULSE_RUNTIME_PATH=" + home, "PATH=/usr/bin:/bin"};
    std::vector<char*> args, envp;
    for (auto& a : arguments) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&daemon_, "pulseaudio", nullptr, nullptr, args.data(), envp.data()) != 0) {
        daemon_ = 0;
        return;
    }
    server_.emplace("PULSE_SERVER", address_);
    runtime_.emplace("PULSE_RUNTIME_PATH", home);
    // The daemon is ready once a client gets an answer from it (at most ten seconds).
    for (int attempt = 0; attempt < 200 && !ready_; ++attempt) {
        if (std::filesystem::exists(socket) && pactl({"info"}) == 0) {
            ready_ = true;
            break;
        }
        if (waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
            daemon_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ready_) {
        if (!options.sinks.empty()) pactl({"set-default-sink", options.sinks.front()});
        if (!options.sources.empty()) pactl({"set-default-source", options.sources.front()});
    }
}

PulseTestServer::~PulseTestServer() { kill(); }

void PulseTestServer::kill() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
    daemon_ = 0;
}

pid_t PulseTestServer::spawn(const std::vector<std::string>& arguments,
                             const std::optional<std::filesystem::path>& output) const {
    std::vector<std::string> owned = arguments;
    std::vector<char*> args;
    for (auto& a : owned) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = output ? output->string() : std::string("/dev/null");
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int result = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? child : 0;
}

int PulseTestServer::waitFor(pid_t child) {
    if (child <= 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PulseTestServer::pactl(const std::vector<std::string>& arguments, std::string* output) const {
    std::vector<std::string> command = {"pactl", "--server=" + address_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto file = dir_.path() / "pactl.out";
    const int code = waitFor(spawn(command, output ? std::optional(file) : std::nullopt));
    if (output) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        *output = text.str();
    }
    return code;
}

pid_t PulseTestServer::play(const std::filesystem::path& file, const std::string& sink) const {
    return spawn({"paplay", "--server=" + address_, "--device=" + sink, file.string()}, std::nullopt);
}

pid_t PulseTestServer::playAndWait(const std::filesystem::path& file, const std::string& sink) const {
    const pid_t player = play(file, sink);
    if (player <= 0) return 0;
    const std::string owner = "application.process.id = \"" + std::to_string(player) + "\"";
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::string streams;
        pactl({"list", "sink-inputs"}, &streams);
        // One block per stream; the player's must be running (not corked).
        for (std::size_t start = 0; start < streams.size();) {
            const std::size_t next = streams.find("Sink Input #", start + 1);
            const std::string block =
                streams.substr(start, next == std::string::npos ? std::string::npos : next - start);
            if (block.find(owner) != std::string::npos && block.find("Corked: no") != std::string::npos) return player;
            if (next == std::string::npos) break;
            start = next;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(player, SIGKILL);
    waitFor(player);
    return 0;
}

}  // namespace quillmere::testing
