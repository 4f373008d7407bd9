#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class MainQueue;
class SerialQueue;

// Keeps outgoing telemetry on disk until the user has answered the consent question. Small and
// lossy on purpose: it never blocks a caller, never reports an error, and a kind whose file has
// reached the cap drops new envelopes until it is drained.
class TelemetryBuffer {
public:
    enum class Kind { analytics, crash };

    static constexpr std::uintmax_t maxBytes = 65536;

    // The process-wide buffer in the data folder; created on first use.
    static TelemetryBuffer& shared();

    // `dataDir` nullopt: no folder, so appends are lost and drains deliver nothing. Handlers are
    // delivered on `mainQueue` (the process's main queue when null).
    explicit TelemetryBuffer(std::optional<std::filesystem::path> dataDir, MainQueue* mainQueue = nullptr);
    ~TelemetryBuffer();
    TelemetryBuffer(const TelemetryBuffer&) = delete;
    TelemetryBuffer& operator=(const TelemetryBuffer&) = delete;

    // "analytics" or "crash".
    static const char* fileNamePart(Kind kind);
    // "telemetry-buffer-<part>.jsonl" in the data folder; nullopt without one.
    std::optional<std::filesystem::path> url(Kind kind) const;

    // Returns at once; the line is written later on the buffer's own queue.
    void append(Kind kind, std::string envelope);

    // Returns at once; `handler` runs exactly once on the main queue with the kind's envelopes,
    // oldest first. The file is gone afterwards.
    void drain(Kind kind, std::function<void(std::vector<std::string>)> handler);

    // Waits until every file operation requested so far has run (tests and orderly exits).
    void waitUntilIdle();

private:
    void deliver(std::function<void(std::vector<std::string>)> handler, std::vector<std::string> envelopes);

    std::optional<std::filesystem::path> dataDir_;
    MainQueue* mainQueue_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace quillmere
