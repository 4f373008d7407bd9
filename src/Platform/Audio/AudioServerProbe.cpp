#include "Platform/Audio/AudioServerProbe.hpp"

#include "Platform/Audio/PulseIntrospection.hpp"

namespace quillmere::audio {

std::optional<ServerDefaults> probeServerDefaults(double timeoutSeconds) {
    Status status = noError;
    auto connection = pulse::Connection::open("Quillmere permission probe", status, timeoutSeconds);
    if (!connection) return std::nullopt;
    pulse::Connection::Lock lock(*connection);
    pulse::ServerDefaults defaults;
    if (pulse::getServerDefaults(*connection, defaults) != noError) return std::nullopt;
    return ServerDefaults{defaults.defaultSink, defaults.defaultSource};
}

std::string probeRecording(const std::string& inputUID, double timeoutSeconds) {
    Status status = noError;
    auto connection = pulse::Connection::open("Quillmere permission probe", status, timeoutSeconds);
    if (!connection) {
        return status == PA_ERR_TIMEOUT ? std::string("the audio server did not answer in time")
                                        : std::string(pa_strerror(status));
    }
    pulse::Connection::Lock lock(*connection);
    return pulse::tryRecord(*connection, inputUID, timeoutSeconds);
}

}  // namespace quillmere::audio
