#pragma once

#include "Platform/Audio/AudioHardware.hpp"

#include <map>
#include <mutex>

namespace quillmere::testing {

// An audio system held in memory: devices with their properties, processes, defaults and
// listeners, each read able to fail on demand.
class FakeAudioHardware final : public audio::AudioHardware {
public:
    struct Device {
        std::optional<std::string> uid;
        std::optional<std::string> name;
        bool isInput = true;
        bool isCaptureDevice = true;  // listed by the capture-device discovery
        std::string localizedName;
        std::optional<std::uint32_t> deviceClass = audio::deviceClass;
        std::optional<std::uint32_t> transport;
        // element → volume; an absent element has no volume
        std::map<std::uint32_t, float> volumes;
        std::map<std::uint32_t, bool> settable;
        std::map<std::uint32_t, std::uint32_t> mutes;
        audio::Status setStatus = 0;
        bool fixedGain = false;  // setting succeeds but nothing changes

        static Device input(std::string uid, std::string name) {
            Device d;
            d.localizedName = name;
            d.uid = std::move(uid);
            d.name = std::move(name);
            return d;
        }
        static Device output(std::string uid, std::string name) {
            Device d = input(std::move(uid), std::move(name));
            d.isInput = false;
            d.isCaptureDevice = false;
            return d;
        }
    };
    struct Process {
        std::optional<std::uint32_t> runningInput;
        std::optional<std::uint32_t> runningOutput;
        std::optional<std::int32_t> pid;
        std::optional<std::string> bundleID;
    };

    std::map<audio::ObjectId, Device> deviceTable;
    std::vector<audio::ObjectId> deviceOrder;  // the system's order; built from the table when empty
    audio::Status devicesStatus = 0;
    std::optional<audio::ObjectId> defaultInput;
    std::optional<audio::ObjectId> defaultOutput;
    std::vector<audio::ObjectId> processOrder;
    std::map<audio::ObjectId, Process> processTable;
    audio::Status processListStatus = 0;
    audio::MicrophoneAuthorization authorization = audio::MicrophoneAuthorization::authorized;
    std::map<std::int32_t, std::string> runningApplications;
    std::map<std::int32_t, std::int32_t> parents;
    std::map<std::int32_t, std::string> executables;
    audio::Status addListenerStatus = 0;
    int processQueries = 0;

    mutable std::mutex mutex;

    void addDevice(audio::ObjectId id, Device device) {
        std::lock_guard lock(mutex);
        deviceTable[id] = std::move(device);
        deviceOrder.push_back(id);
    }
    void fire(audio::SystemProperty property) {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, listener] : listeners) {
                if (listener.first == property) callbacks.push_back(listener.second);
            }
        }
        for (auto& callback : callbacks) callback();
    }
    std::size_t listenerCount() const {
        std::lock_guard lock(mutex);
        return listeners.size();
    }
    float volumeOf(audio::ObjectId device, std::uint32_t element = 0) const {
        std::lock_guard lock(mutex);
        return deviceTable.at(device).volumes.at(element);
    }

    audio::Status devices(std::vector<audio::ObjectId>& out) override {
        std::lock_guard lock(mutex);
        if (devicesStatus != 0) return devicesStatus;
        out = deviceOrder;
        return 0;
    }
    audio::Status defaultInputDevice(audio::ObjectId& out) override {
        std::lock_guard lock(mutex);
        if (!defaultInput) return audio::unknownPropertyError;
        out = *defaultInput;
        return 0;
    }
    audio::Status defaultOutputDevice(audio::ObjectId& out) override {
        std::lock_guard lock(mutex);
        if (!defaultOutput) return audio::unknownPropertyError;
        out = *defaultOutput;
        return 0;
    }
    audio::Status processObjects(std::vector<audio::ObjectId>& out) override {
        std::lock_guard lock(mutex);
        ++processQueries;
        if (processListStatus != 0) return processListStatus;
        out = processOrder;
        return 0;
    }
    audio::Status deviceUID(audio::ObjectId device, std::string& out) override {
        return text(
            device, [](const Device& d) { return d.uid; }, out);
    }
    audio::Status deviceName(audio::ObjectId device, std::string& out) override {
        return text(
            device, [](const Device& d) { return d.name; }, out);
    }
    audio::Status deviceClass(audio::ObjectId device, std::uint32_t& out) override {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        if (it == deviceTable.end() || !it->second.deviceClass) return audio::unknownPropertyError;
        out = *it->second.deviceClass;
        return 0;
    }
    audio::Status transportType(audio::ObjectId device, std::uint32_t& out) override {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        if (it == deviceTable.end() || !it->second.transport) return audio::unknownPropertyError;
        out = *it->second.transport;
        return 0;
    }
    bool hasVolume(audio::ObjectId device, audio::PropertyScope, std::uint32_t element) override {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        return it != deviceTable.end() && it->second.volumes.count(element) > 0;
    }
    audio::Status volumeScalar(audio::ObjectId device, audio::PropertyScope, std::uint32_t element,
                               float& out) override {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        if (it == deviceTable.end() || !it->second.volumes.count(element)) return audio::unknownPropertyError;
        out = it->second.volumes.at(element);
        return 0;
    }
    audio::Status isVolumeSettable(audio::ObjectId device, audio::PropertyScope, std::uint32_t element,
                                   bool& out) override {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        if (it == deviceTable.end() || !it->second.volumes.count(element)) return audio::unknownPropertyError;
        const auto settable = it->second.settable.find(element);
        out = settable == it->second.settable.end() || settable->second;
        return 0;
    }
    audio::Status setVolumeScalar(audio::ObjectId device, audio::PropertyScope, std::uint32_t element,
                                  float value) override {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        if (it == deviceTable.end() || !it->second.volumes.count(element)) return audio::unknownPropertyError;
        if (it->second.setStatus != 0) return it->second.setStatus;
        if (!it->second.fixedGain) it->second.volumes[element] = value;
        return 0;
    }
    bool hasMute(audio::ObjectId device, audio::PropertyScope, std::uint32_t element) override {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        return it != deviceTable.end() && it->second.mutes.count(element) > 0;
    }
    audio::Status mute(audio::ObjectId device, audio::PropertyScope, std::uint32_t element,
                       std::uint32_t& out) override {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        if (it == deviceTable.end() || !it->second.mutes.count(element)) return audio::unknownPropertyError;
        out = it->second.mutes.at(element);
        return 0;
    }
    audio::Status processIsRunningInput(audio::ObjectId process, std::uint32_t& out) override {
        return processValue(
            process, [](const Process& p) { return p.runningInput; }, out);
    }
    audio::Status processIsRunningOutput(audio::ObjectId process, std::uint32_t& out) override {
        return processValue(
            process, [](const Process& p) { return p.runningOutput; }, out);
    }
    audio::Status processPID(audio::ObjectId process, std::int32_t& out) override {
        return processValue(
            process, [](const Process& p) { return p.pid; }, out);
    }
    audio::Status processBundleID(audio::ObjectId process, std::string& out) override {
        return processValue(
            process, [](const Process& p) { return p.bundleID; }, out);
    }
    audio::Status addListener(audio::SystemProperty property, std::function<void()> callback,
                              ListenerId& out) override {
        std::lock_guard lock(mutex);
        if (addListenerStatus != 0) return addListenerStatus;
        out = nextListener++;
        listeners[out] = {property, std::move(callback)};
        return 0;
    }
    audio::Status removeListener(ListenerId id) override {
        std::lock_guard lock(mutex);
        return listeners.erase(id) ? 0 : audio::unknownObjectError;
    }
    std::vector<audio::CaptureDevice> captureDevices() override {
        std::lock_guard lock(mutex);
        std::vector<audio::CaptureDevice> out;
        for (const auto id : deviceOrder) {
            const auto& d = deviceTable.at(id);
            if (d.isInput && d.isCaptureDevice && d.uid) out.push_back({*d.uid, d.localizedName});
        }
        return out;
    }
    audio::MicrophoneAuthorization microphoneAuthorization() override {
        std::lock_guard lock(mutex);
        return authorization;
    }
    std::optional<std::string> runningApplicationBundleID(std::int32_t pid) override {
        std::lock_guard lock(mutex);
        const auto it = runningApplications.find(pid);
        return it == runningApplications.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::int32_t> parentProcessID(std::int32_t pid) override {
        std::lock_guard lock(mutex);
        const auto it = parents.find(pid);
        return it == parents.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> executablePath(std::int32_t pid) override {
        std::lock_guard lock(mutex);
        const auto it = executables.find(pid);
        return it == executables.end() ? std::nullopt : std::optional(it->second);
    }

private:
    template <class F>
    audio::Status text(audio::ObjectId device, F&& field, std::string& out) {
        std::lock_guard lock(mutex);
        const auto it = deviceTable.find(device);
        if (it == deviceTable.end()) return audio::unknownObjectError;
        const auto value = field(it->second);
        if (!value) return audio::unknownPropertyError;
        out = *value;
        return 0;
    }
    template <class F, class T>
    audio::Status processValue(audio::ObjectId process, F&& field, T& out) {
        std::lock_guard lock(mutex);
        const auto it = processTable.find(process);
        if (it == processTable.end()) return audio::unknownObjectError;
        const auto value = field(it->second);
        if (!value) return audio::unknownPropertyError;
        out = *value;
        return 0;
    }

    std::map<ListenerId, std::pair<audio::SystemProperty, std::function<void()>>> listeners;
    ListenerId nextListener = 1;
};

}  // namespace quillmere::testing
