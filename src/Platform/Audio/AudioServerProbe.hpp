#pragma once

#include <optional>
#include <string>

namespace quillmere::audio {

// Short questions to the session's audio server on a connection of their own (never
// starting a server): which devices are the defaults, and whether an input can be recorded.
struct ServerDefaults {
    std::string defaultOutputUID;
    std::string defaultInputUID;
};

// None when no server answers within the time limit.
std::optional<ServerDefaults> probeServerDefaults(double timeoutSeconds);

// Opens a 16 kHz mono recording on the input with this UID (empty: the default input) and
// closes it once it runs. Empty text on success, else why it failed.
std::string probeRecording(const std::string& inputUID, double timeoutSeconds);

}  // namespace quillmere::audio
