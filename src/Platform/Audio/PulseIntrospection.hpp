#pragma once

// Blocking questions to the server; call them with the connection's lock held, off its thread.

#include "Platform/Audio/PulseConnection.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere::audio::pulse {

struct ServerDefaults {
    std::string defaultSink;
    std::string defaultSource;
};

// A source (input) or a sink (output).
struct DeviceInfo {
    bool isSource = true;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::uint32_t monitorOfSink = PA_INVALID_INDEX;  // sources: the sink this one monitors
    std::string monitorSourceName;                   // sinks: their monitor
    pa_sample_spec sampleSpec{};
    pa_channel_map channelMap{};
    pa_cvolume volume{};
    bool mute = false;
    bool running = false;
    std::string deviceClass;  // "sound", "monitor", "abstract", "filter", ...
    std::string bus;          // "usb", "bluetooth", "pci", ...
    std::string api;          // "alsa", "bluez", ...
    std::string formFactor;
    std::string driver;

    bool isMonitor() const { return isSource && monitorOfSink != PA_INVALID_INDEX; }
};

struct ClientInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::optional<std::int32_t> pid;
    std::string applicationName;
    std::string binary;
};

// A playback stream (sink input) or a recording stream (source output).
struct ClientStreamInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t device = PA_INVALID_INDEX;  // the sink or source it runs on
    bool corked = false;
};

Status getServerDefaults(Connection& connection, ServerDefaults& out);
Status getSources(Connection& connection, std::vector<DeviceInfo>& out);
Status getSinks(Connection& connection, std::vector<DeviceInfo>& out);
// `found` is false when no such device exists (the status is then 0).
Status getSourceByName(Connection& connection, const std::string& name, DeviceInfo& out, bool& found);
Status getSinkByName(Connection& connection, const std::string& name, DeviceInfo& out, bool& found);
Status getSourceByIndex(Connection& connection, std::uint32_t index, DeviceInfo& out, bool& found);
Status getSinkByIndex(Connection& connection, std::uint32_t index, DeviceInfo& out, bool& found);
Status getClients(Connection& connection, std::vector<ClientInfo>& out);
Status getSinkInputs(Connection& connection, std::vector<ClientStreamInfo>& out);
Status getSourceOutputs(Connection& connection, std::vector<ClientStreamInfo>& out);
Status setSourceVolume(Connection& connection, std::uint32_t index, const pa_cvolume& volume);
Status setSinkVolume(Connection& connection, std::uint32_t index, const pa_cvolume& volume);

// Opens a 16 kHz mono recording stream on `source` (empty: the default) and closes it once it
// runs: empty text on success, else why it failed.
std::string tryRecord(Connection& connection, const std::string& source, double timeoutSeconds);

}  // namespace quillmere::audio::pulse
