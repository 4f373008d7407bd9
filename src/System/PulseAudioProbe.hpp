#pragma once

#include <optional>
#include <string>

namespace quillmere {

// Short-lived questions to the audio server (PulseAudio, or PipeWire through it): which devices
// are the defaults, and whether a recording stream on a source can start. Never spawns a server.
class PulseAudioProbe {
public:
    struct ServerInfo {
        std::string defaultSinkName;
        std::string defaultSourceName;
    };

    explicit PulseAudioProbe(double timeoutSeconds = 3.0);

    // Empty when no server answers.
    std::optional<ServerInfo> serverInfo() const;

    // Opens a 16 kHz mono recording stream on `sourceName` (empty: the server's default) and
    // closes it once it is ready. Returns an empty text on success, else why it failed.
    std::string tryRecord(const std::string& sourceName) const;

private:
    double timeoutSeconds_;
};

}  // namespace quillmere
