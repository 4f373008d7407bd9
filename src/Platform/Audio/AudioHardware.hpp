#pragma once

#include "Platform/Audio/AudioTypes.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::audio {

// The audio system as a set of objects with properties: the system object (device list,
// defaults, processes), devices (inputs and outputs, each with a UID, a name, a class, a
// transport, volumes and mute per element) and processes (who records or plays). Every read
// asks the server afresh and may block briefly; every call may come from any thread except
// the server's own callback thread.
//
// On PulseAudio: inputs are sources (monitors included), outputs are sinks, the UID is the
// device's name and the name is its description; element 0 is the whole device, element n the
// n-th channel. Processes are the server's clients, identified by their
// `application.process.id`, `application.name` and `application.process.binary`.
class AudioHardware {
public:
    using ListenerId = std::uint64_t;

    virtual ~AudioHardware() = default;

    // The audio server of the session (PULSE_SERVER or the user's own), reconnected when the
    // server restarts or the environment names another one.
    static std::shared_ptr<AudioHardware> system();

    // The system object.
    virtual Status devices(std::vector<ObjectId>& out) = 0;
    virtual Status defaultInputDevice(ObjectId& out) = 0;
    virtual Status defaultOutputDevice(ObjectId& out) = 0;
    virtual Status processObjects(std::vector<ObjectId>& out) = 0;

    // Devices.
    virtual Status deviceUID(ObjectId device, std::string& out) = 0;
    virtual Status deviceName(ObjectId device, std::string& out) = 0;
    virtual Status deviceClass(ObjectId device, std::uint32_t& out) = 0;
    virtual Status transportType(ObjectId device, std::uint32_t& out) = 0;
    virtual bool hasVolume(ObjectId device, PropertyScope scope, std::uint32_t element) = 0;
    virtual Status volumeScalar(ObjectId device, PropertyScope scope, std::uint32_t element, float& out) = 0;
    virtual Status isVolumeSettable(ObjectId device, PropertyScope scope, std::uint32_t element, bool& out) = 0;
    virtual Status setVolumeScalar(ObjectId device, PropertyScope scope, std::uint32_t element, float value) = 0;
    virtual bool hasMute(ObjectId device, PropertyScope scope, std::uint32_t element) = 0;
    virtual Status mute(ObjectId device, PropertyScope scope, std::uint32_t element, std::uint32_t& out) = 0;

    // Processes.
    virtual Status processIsRunningInput(ObjectId process, std::uint32_t& out) = 0;
    virtual Status processIsRunningOutput(ObjectId process, std::uint32_t& out) = 0;
    virtual Status processPID(ObjectId process, std::int32_t& out) = 0;
    virtual Status processBundleID(ObjectId process, std::string& out) = 0;

    // Calls `callback` on an audio-server thread after the property changed, until removed.
    // The callback must return quickly and must not call back into this object.
    virtual Status addListener(SystemProperty property, std::function<void()> callback, ListenerId& out) = 0;
    virtual Status removeListener(ListenerId id) = 0;

    // The microphones a user can choose (inputs that are not monitors of outputs), in the
    // server's order.
    virtual std::vector<CaptureDevice> captureDevices() = 0;
    // Whether this process may record the default input right now.
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;

    // Process information: the identity of the application running as `pid` (none when no
    // audio client of that process names one), its parent and its executable.
    virtual std::optional<std::string> runningApplicationBundleID(std::int32_t pid) = 0;
    virtual std::optional<std::int32_t> parentProcessID(std::int32_t pid) = 0;
    virtual std::optional<std::string> executablePath(std::int32_t pid) = 0;
};

}  // namespace quillmere::audio
