#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quillmere::kernel {

// How hard the machine is pressed for memory.
enum class MemoryPressureLevel { normal, warning, critical };

// Tells its owner when the memory pressure level changes. Events come from the source's own
// thread, one at a time; the first one reports the level at start when it is not normal.
class MemoryPressureSource {
public:
    using Handler = std::function<void(MemoryPressureLevel)>;
    virtual ~MemoryPressureSource() = default;
    // Starts delivering events; called once.
    virtual void start(Handler handler) = 0;
};

// Pressure-stall averages of one line of /proc/pressure/memory, in percent.
struct PressureStallAverages {
    double avg10 = 0;
    double avg60 = 0;
};
struct PressureStall {
    PressureStallAverages some;
    std::optional<PressureStallAverages> full;
};

// "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=..."; nullopt without a "some" line.
std::optional<PressureStall> parsePressureStall(std::string_view text);
// Critical when tasks were fully stalled on memory for at least 10 % of the last 10 s, warning
// when some were stalled that long, normal otherwise.
MemoryPressureLevel classifyPressureStall(const PressureStall& stall);

// MemTotal and MemAvailable of /proc/meminfo, in bytes.
struct MemoryAvailability {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
std::optional<MemoryAvailability> parseMemInfo(std::string_view text);
// Critical below 5 % of memory available, warning below 10 %, normal otherwise.
MemoryPressureLevel classifyAvailability(const MemoryAvailability& memory);

// The kernel's pressure-stall information: triggers on /proc/pressure/memory wake the source when
// tasks stall on memory (then it samples every few seconds until the pressure is gone). Where
// triggers cannot be set, the averages are sampled instead, and where the file is absent
// (kernels without PSI) the available memory of /proc/meminfo is.
class LinuxMemoryPressureSource final : public MemoryPressureSource {
public:
    struct Paths {
        std::filesystem::path pressure = "/proc/pressure/memory";
        std::filesystem::path memInfo = "/proc/meminfo";
    };
    LinuxMemoryPressureSource();
    explicit LinuxMemoryPressureSource(Paths paths, double sampleSeconds = 5.0);
    ~LinuxMemoryPressureSource() override;
    LinuxMemoryPressureSource(const LinuxMemoryPressureSource&) = delete;
    LinuxMemoryPressureSource& operator=(const LinuxMemoryPressureSource&) = delete;

    void start(Handler handler) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::kernel
