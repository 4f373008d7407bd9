#include "Platform/Kernel/MemoryPressure.hpp"

#include "Core/FileDescriptor.hpp"
#include "Core/Task.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::kernel {

namespace {

std::optional<double> fieldValue(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string text(line.substr(at + key.size(), line.find(' ', at + key.size()) - (at + key.size())));
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<PressureStallAverages> parseAverages(std::string_view line) {
    const auto avg10 = fieldValue(line, "avg10=");
    const auto avg60 = fieldValue(line, "avg60=");
    if (!avg10 || !avg60) return std::nullopt;
    return PressureStallAverages{*avg10, *avg60};
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

constexpr double kStalledPercent = 10.0;

}  // namespace

std::optional<PressureStall> parsePressureStall(std::string_view text) {
    std::optional<PressureStallAverages> some;
    std::optional<PressureStallAverages> full;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        if (line.starts_with("some ")) some = parseAverages(line);
        if (line.starts_with("full ")) full = parseAverages(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (!some) return std::nullopt;
    return PressureStall{*some, full};
}

MemoryPressureLevel classifyPressureStall(const PressureStall& stall) {
    if (stall.full && stall.full->avg10 >= kStalledPercent) return MemoryPressureLevel::critical;
    if (stall.some.avg10 >= kStalledPercent) return MemoryPressureLevel::warning;
    return MemoryPressureLevel::normal;
}

std::optional<MemoryAvailability> parseMemInfo(std::string_view text) {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            const auto name = line.substr(0, colon);
            auto rest = line.substr(colon + 1);
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            std::uint64_t kib = 0;
            const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
            if (ec == std::errc() && std::string_view(ptr, rest.data() + rest.size() - ptr) == " kB") {
                if (name == "MemTotal") total = kib * 1024;
                if (name == "MemAvailable") available = kib * 1024;
            }
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (!total || !available || *total == 0) return std::nullopt;
    return MemoryAvailability{*total, *available};
}

MemoryPressureLevel classifyAvailability(const MemoryAvailability& memory) {
    const double share = static_cast<double>(memory.available) / static_cast<double>(memory.total);
    if (share < 0.05) return MemoryPressureLevel::critical;
    if (share < 0.10) return MemoryPressureLevel::warning;
    return MemoryPressureLevel::normal;
}

struct LinuxMemoryPressureSource::Impl {
    Paths paths;
    double sampleSeconds = 5.0;
    FileDescriptor stopFd;
    std::vector<FileDescriptor> triggerFds;
    // Runs loop() until stopFd is written.
    Task<void> watcher;

    // The level now, from the stall averages or, without them, from the available memory.
    std::optional<MemoryPressureLevel> sample() const {
        if (auto text = readFile(paths.pressure)) {
            if (auto stall = parsePressureStall(*text)) return classifyPressureStall(*stall);
        }
        if (auto text = readFile(paths.memInfo)) {
            if (auto memory = parseMemInfo(*text)) return classifyAvailability(*memory);
        }
        return std::nullopt;
    }

    // A trigger fires when tasks stall on memory for 10 % of a 2 s window (the finest window the
    // kernel grants to unprivileged processes). Each descriptor holds one trigger.
    void armTriggers() {
        for (const char* trigger : {"some 200000 2000000", "full 200000 2000000"}) {
            auto fd = FileDescriptor::open(paths.pressure, O_RDWR | O_NONBLOCK);
            if (!fd || fd.writeAll(trigger, std::strlen(trigger) + 1) != 0) return;
            triggerFds.push_back(std::move(fd));
        }
    }

    void loop(const Handler& handler) {
        MemoryPressureLevel last = MemoryPressureLevel::normal;
        // A trigger that fired says tasks stalled just now, even while the 10 s average still
        // looks calm: it sets the least level of this sample.
        MemoryPressureLevel floor = MemoryPressureLevel::normal;
        const bool triggered = triggerFds.size() == 2;
        while (true) {
            auto level = sample();
            if (level || floor != MemoryPressureLevel::normal) {
                const auto now = std::max(level.value_or(floor), floor);
                if (now != last) {
                    last = now;
                    handler(last);
                }
            }
            // Triggers let a quiet machine sleep until something stalls; under pressure (or without
            // triggers) the level is sampled every few seconds until it is normal again.
            const int timeoutMs =
                (triggered && last == MemoryPressureLevel::normal) ? -1 : static_cast<int>(sampleSeconds * 1000.0);
            std::vector<pollfd> fds{{stopFd.get(), POLLIN, 0}};
            for (const auto& fd : triggerFds) fds.push_back({fd.get(), POLLPRI, 0});
            const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            floor = MemoryPressureLevel::normal;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents & (POLLERR | POLLNVAL)) return;
                if (fds[i].revents & POLLPRI) {
                    floor = std::max(floor, i == 1 ? MemoryPressureLevel::warning : MemoryPressureLevel::critical);
                }
            }
        }
    }
};

LinuxMemoryPressureSource::LinuxMemoryPressureSource() : LinuxMemoryPressureSource(Paths{}) {}

LinuxMemoryPressureSource::LinuxMemoryPressureSource(Paths paths, double sampleSeconds)
    : impl_(std::make_unique<Impl>()) {
    impl_->paths = std::move(paths);
    impl_->sampleSeconds = sampleSeconds;
}

LinuxMemoryPressureSource::~LinuxMemoryPressureSource() {
    if (impl_->watcher.valid()) {
        const std::uint64_t one = 1;
        (void)impl_->stopFd.writeAll(&one, sizeof one);
        impl_->watcher.wait();
    }
}

void LinuxMemoryPressureSource::start(Handler handler) {
    if (impl_->watcher.valid()) return;
    impl_->stopFd.reset(::eventfd(0, EFD_CLOEXEC));
    if (!impl_->stopFd) return;
    impl_->armTriggers();
    impl_->watcher = Task<void>::run([impl = impl_.get(), handler = std::move(handler)] { impl->loop(handler); });
}

}  // namespace quillmere::kernel
