#include "System/PulseAudioProbe.hpp"

#include "Platform/Audio/AudioServerProbe.hpp"

namespace quillmere {

PulseAudioProbe::PulseAudioProbe(double timeoutSeconds) : timeoutSeconds_(timeoutSeconds) {}

std::optional<PulseAudioProbe::ServerInfo> PulseAudioProbe::serverInfo() const {
    const auto defaults = audio::probeServerDefaults(timeoutSeconds_);
    if (!defaults) return std::nullopt;
    return ServerInfo{defaults->defaultOutputUID, defaults->defaultInputUID};
}

std::string PulseAudioProbe::tryRecord(const std::string& sourceName) const {
    return audio::probeRecording(sourceName, timeoutSeconds_);
}

}  // namespace quillmere
