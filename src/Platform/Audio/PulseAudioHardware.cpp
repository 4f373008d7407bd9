#include "Platform/Audio/AudioHardware.hpp"

#include "Platform/Audio/PulseDeviceIds.hpp"
#include "Platform/Audio/PulseIntrospection.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <type_traits>

namespace quillmere::audio {

namespace {

using pulse::decodeDevice;
using pulse::sinkId;
using pulse::sourceId;

std::optional<std::uint32_t> decodeProcess(ObjectId id) {
    if (id == 0) return std::nullopt;
    return id - 1;
}

bool scopeFits(const pulse::DeviceInfo& device, PropertyScope scope) {
    return scope == PropertyScope::global ||
           (device.isSource ? scope == PropertyScope::input : scope == PropertyScope::output);
}

float scalarOf(pa_volume_t volume) {
    return std::min(1.0f, static_cast<float>(static_cast<double>(volume) / static_cast<double>(PA_VOLUME_NORM)));
}

class PulseAudioHardware final : public AudioHardware {
public:
    Status devices(std::vector<ObjectId>& out) override {
        return query([&](pulse::Connection& c) {
            std::vector<pulse::DeviceInfo> sources, sinks;
            if (Status s = pulse::getSources(c, sources); s != noError) return s;
            if (Status s = pulse::getSinks(c, sinks); s != noError) return s;
            out.clear();
            for (const auto& d : sources) out.push_back(sourceId(d.index));
            for (const auto& d : sinks) out.push_back(sinkId(d.index));
            return noError;
        });
    }

    Status defaultInputDevice(ObjectId& out) override { return defaultDevice(true, out); }
    Status defaultOutputDevice(ObjectId& out) override { return defaultDevice(false, out); }

    Status processObjects(std::vector<ObjectId>& out) override {
        return query([&](pulse::Connection& c) {
            std::vector<pulse::ClientInfo> clients;
            if (Status s = pulse::getClients(c, clients); s != noError) return s;
            out.clear();
            for (const auto& client : clients) out.push_back(client.index + 1);
            return noError;
        });
    }

    Status deviceUID(ObjectId device, std::string& out) override {
        return withDevice(device, [&](const pulse::DeviceInfo& d) {
            out = d.name;
            return noError;
        });
    }

    Status deviceName(ObjectId device, std::string& out) override {
        return withDevice(device, [&](const pulse::DeviceInfo& d) {
            out = d.description.empty() ? d.name : d.description;
            return noError;
        });
    }

    Status deviceClass(ObjectId device, std::uint32_t& out) override {
        return withDevice(device, [&](const pulse::DeviceInfo& d) {
            // A combined device is the server's form of an aggregate.
            out = d.driver.find("combine") != std::string::npos ? aggregateDeviceClass : audio::deviceClass;
            return noError;
        });
    }

    Status transportType(ObjectId device, std::uint32_t& out) override {
        return withDevice(device, [&](const pulse::DeviceInfo& d) {
            if (d.bus == "bluetooth" || d.api == "bluez") {
                out = transportBluetooth;
            } else if (d.bus == "usb") {
                out = transportUSB;
            } else if (d.bus == "pci" || d.bus == "isa" || d.bus == "platform" || d.formFactor == "internal") {
                out = transportBuiltIn;
            } else if (d.driver.find("combine") != std::string::npos) {
                out = transportAggregate;
            } else if (d.deviceClass == "abstract" || d.deviceClass == "filter" || d.deviceClass == "monitor") {
                out = transportVirtual;
            } else {
                return unknownPropertyError;
            }
            return noError;
        });
    }

    bool hasVolume(ObjectId device, PropertyScope scope, std::uint32_t element) override {
        bool has = false;
        withDevice(device, [&](const pulse::DeviceInfo& d) {
            has = scopeFits(d, scope) && element <= d.volume.channels;
            return noError;
        });
        return has;
    }

    Status volumeScalar(ObjectId device, PropertyScope scope, std::uint32_t element, float& out) override {
        return withDevice(device, [&](const pulse::DeviceInfo& d) {
            if (!scopeFits(d, scope) || element > d.volume.channels) return unknownPropertyError;
            out = scalarOf(element == mainElement ? pa_cvolume_max(&d.volume) : d.volume.values[element - 1]);
            return noError;
        });
    }

    Status isVolumeSettable(ObjectId device, PropertyScope scope, std::uint32_t element, bool& out) override {
        return withDevice(device, [&](const pulse::DeviceInfo& d) {
            if (!scopeFits(d, scope) || element > d.volume.channels) return unknownPropertyError;
            out = true;  // the server scales in software where the hardware cannot
            return noError;
        });
    }

    Status setVolumeScalar(ObjectId device, PropertyScope scope, std::uint32_t element, float value) override {
        return withDevice(device, [&](const pulse::DeviceInfo& d, pulse::Connection& c) {
            if (!scopeFits(d, scope) || element > d.volume.channels) return unknownPropertyError;
            const float clamped = std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
            const auto target = static_cast<pa_volume_t>(std::lround(clamped * static_cast<double>(PA_VOLUME_NORM)));
            pa_cvolume volume = d.volume;
            if (element == mainElement) {
                // The whole device moves and keeps its balance between channels.
                if (pa_cvolume_max(&volume) > PA_VOLUME_MUTED) {
                    pa_cvolume_scale(&volume, target);
                } else {
                    pa_cvolume_set(&volume, volume.channels, target);
                }
            } else {
                volume.values[element - 1] = target;
            }
            return d.isSource ? pulse::setSourceVolume(c, d.index, volume) : pulse::setSinkVolume(c, d.index, volume);
        });
    }

    bool hasMute(ObjectId device, PropertyScope scope, std::uint32_t element) override {
        bool has = false;
        withDevice(device, [&](const pulse::DeviceInfo& d) {
            has = scopeFits(d, scope) && element == mainElement;
            return noError;
        });
        return has;
    }

    Status mute(ObjectId device, PropertyScope scope, std::uint32_t element, std::uint32_t& out) override {
        return withDevice(device, [&](const pulse::DeviceInfo& d) {
            if (!scopeFits(d, scope) || element != mainElement) return unknownPropertyError;
            out = d.mute ? 1 : 0;
            return noError;
        });
    }

    Status processIsRunningInput(ObjectId process, std::uint32_t& out) override {
        const auto client = decodeProcess(process);
        if (!client) return unknownObjectError;
        return query([&](pulse::Connection& c) {
            std::vector<pulse::ClientStreamInfo> streams;
            std::vector<pulse::DeviceInfo> sources;
            if (Status s = pulse::getSourceOutputs(c, streams); s != noError) return s;
            if (Status s = pulse::getSources(c, sources); s != noError) return s;
            // Recording what an output plays is not using a microphone.
            out = std::any_of(streams.begin(), streams.end(), [&](const pulse::ClientStreamInfo& stream) {
                if (stream.client != *client || stream.corked) return false;
                const auto source = std::find_if(sources.begin(), sources.end(),
                                                 [&](const pulse::DeviceInfo& d) { return d.index == stream.device; });
                return source == sources.end() || !source->isMonitor();
            });
            return noError;
        });
    }

    Status processIsRunningOutput(ObjectId process, std::uint32_t& out) override {
        const auto client = decodeProcess(process);
        if (!client) return unknownObjectError;
        return query([&](pulse::Connection& c) {
            std::vector<pulse::ClientStreamInfo> streams;
            if (Status s = pulse::getSinkInputs(c, streams); s != noError) return s;
            out = std::any_of(streams.begin(), streams.end(), [&](const pulse::ClientStreamInfo& stream) {
                return stream.client == *client && !stream.corked;
            });
            return noError;
        });
    }

    Status processPID(ObjectId process, std::int32_t& out) override {
        return withClient(process, [&](const pulse::ClientInfo& client) {
            if (!client.pid) return unknownPropertyError;
            out = *client.pid;
            return noError;
        });
    }

    Status processBundleID(ObjectId process, std::string& out) override {
        return withClient(process, [&](const pulse::ClientInfo& client) {
            out = client.applicationName;
            return noError;
        });
    }

    Status addListener(SystemProperty property, std::function<void()> callback, ListenerId& out) override {
        Status status = noError;
        if (!connection(status)) return status;
        std::lock_guard lock(listenersMutex_);
        out = nextListener_++;
        listeners_.emplace(out, Listener{property, std::make_shared<std::function<void()>>(std::move(callback))});
        return noError;
    }

    Status removeListener(ListenerId id) override {
        std::lock_guard lock(listenersMutex_);
        return listeners_.erase(id) > 0 ? noError : unknownObjectError;
    }

    std::vector<CaptureDevice> captureDevices() override {
        std::vector<CaptureDevice> out;
        query([&](pulse::Connection& c) {
            std::vector<pulse::DeviceInfo> sources;
            if (Status s = pulse::getSources(c, sources); s != noError) return s;
            for (const auto& d : sources) {
                if (!d.isMonitor())
                    out.push_back(CaptureDevice{d.name, d.description.empty() ? d.name : d.description});
            }
            return noError;
        });
        return out;
    }

    MicrophoneAuthorization microphoneAuthorization() override {
        MicrophoneAuthorization result = MicrophoneAuthorization::denied;
        query([&](pulse::Connection& c) {
            pulse::ServerDefaults defaults;
            if (Status s = pulse::getServerDefaults(c, defaults); s != noError) return s;
            if (defaults.defaultSource.empty()) {
                result = MicrophoneAuthorization::restricted;
                return noError;
            }
            result = pulse::tryRecord(c, defaults.defaultSource, pulse::defaultTimeoutSeconds).empty()
                         ? MicrophoneAuthorization::authorized
                         : MicrophoneAuthorization::denied;
            return noError;
        });
        return result;
    }

    std::optional<std::string> runningApplicationBundleID(std::int32_t pid) override {
        std::optional<std::string> out;
        query([&](pulse::Connection& c) {
            std::vector<pulse::ClientInfo> clients;
            if (Status s = pulse::getClients(c, clients); s != noError) return s;
            for (const auto& client : clients) {
                if (client.pid == pid && !client.applicationName.empty()) {
                    out = client.applicationName;
                    break;
                }
            }
            return noError;
        });
        return out;
    }

    std::optional<std::int32_t> parentProcessID(std::int32_t pid) override {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return std::nullopt;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        std::int32_t parent = 0;
        if (!(rest >> state >> parent)) return std::nullopt;
        return parent;
    }

    std::optional<std::string> executablePath(std::int32_t pid) override {
        std::string buffer(4096, '\0');
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length <= 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(length));
        return buffer;
    }

private:
    struct Listener {
        SystemProperty property;
        std::shared_ptr<std::function<void()>> callback;
    };

    // The live connection: made on first use, and again when the server went away or the
    // environment now names another server.
    std::shared_ptr<pulse::Connection> connection(Status& status) {
        std::lock_guard lock(mutex_);
        const char* address = std::getenv("PULSE_SERVER");
        const std::string wanted = address ? address : "";
        if (connection_ && connection_->serverAddress() == wanted && connection_->isReady()) return connection_;
        connection_.reset();
        auto fresh = pulse::Connection::open("Quillmere", status);
        if (!fresh) return nullptr;
        pulse::Connection::Lock loopLock(*fresh);
        pulse::ServerDefaults defaults;
        pulse::getServerDefaults(*fresh, defaults);
        {
            std::lock_guard listenersLock(listenersMutex_);
            lastDefaults_ = defaults;
        }
        fresh->addEventHandler([this, context = fresh->context()](pa_subscription_event_type_t type, std::uint32_t) {
            onServerEvent(context, type);
        });
        connection_ = fresh;
        return fresh;
    }

    template <class F>
    Status query(F&& f) {
        Status status = noError;
        auto c = connection(status);
        if (!c) return status;
        pulse::Connection::Lock lock(*c);
        return f(*c);
    }

    template <class F>
    Status withDevice(ObjectId device, F&& f) {
        const auto ref = decodeDevice(device);
        if (!ref) return unknownObjectError;
        return query([&](pulse::Connection& c) {
            pulse::DeviceInfo d;
            bool found = false;
            Status s = ref->isSource ? pulse::getSourceByIndex(c, ref->index, d, found)
                                     : pulse::getSinkByIndex(c, ref->index, d, found);
            if (s != noError) return s;
            if (!found) return unknownObjectError;
            if constexpr (std::is_invocable_v<F&, const pulse::DeviceInfo&, pulse::Connection&>) {
                return f(d, c);
            } else {
                return f(d);
            }
        });
    }

    template <class F>
    Status withClient(ObjectId process, F&& f) {
        const auto index = decodeProcess(process);
        if (!index) return unknownObjectError;
        return query([&](pulse::Connection& c) {
            std::vector<pulse::ClientInfo> clients;
            if (Status s = pulse::getClients(c, clients); s != noError) return s;
            for (const auto& client : clients) {
                if (client.index == *index) return f(client);
            }
            return unknownObjectError;
        });
    }

    Status defaultDevice(bool input, ObjectId& out) {
        return query([&](pulse::Connection& c) {
            pulse::ServerDefaults defaults;
            if (Status s = pulse::getServerDefaults(c, defaults); s != noError) return s;
            const std::string& name = input ? defaults.defaultSource : defaults.defaultSink;
            out = 0;
            if (name.empty()) return noError;
            pulse::DeviceInfo d;
            bool found = false;
            Status s = input ? pulse::getSourceByName(c, name, d, found) : pulse::getSinkByName(c, name, d, found);
            if (s != noError) return s;
            if (found) out = input ? sourceId(d.index) : sinkId(d.index);
            return noError;
        });
    }

    // On the loop thread.
    void onServerEvent(pa_context* context, pa_subscription_event_type_t type) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if ((facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) &&
            (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
            notify(SystemProperty::devices);
        }
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // The hardware object lives as long as the process, so the answer may refer to it.
            if (pa_operation* op = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* self) {
                        if (info) static_cast<PulseAudioHardware*>(self)->onServerInfo(*info);
                    },
                    this)) {
                pa_operation_unref(op);
            }
        }
    }

    void onServerInfo(const pa_server_info& info) {
        const std::string sink = info.default_sink_name ? info.default_sink_name : "";
        const std::string source = info.default_source_name ? info.default_source_name : "";
        bool outputChanged = false, inputChanged = false;
        {
            std::lock_guard lock(listenersMutex_);
            outputChanged = sink != lastDefaults_.defaultSink;
            inputChanged = source != lastDefaults_.defaultSource;
            lastDefaults_ = pulse::ServerDefaults{sink, source};
        }
        if (outputChanged) notify(SystemProperty::defaultOutputDevice);
        if (inputChanged) notify(SystemProperty::defaultInputDevice);
    }

    void notify(SystemProperty property) {
        std::vector<std::shared_ptr<std::function<void()>>> callbacks;
        {
            std::lock_guard lock(listenersMutex_);
            for (const auto& [id, listener] : listeners_) {
                if (listener.property == property) callbacks.push_back(listener.callback);
            }
        }
        for (const auto& callback : callbacks) (*callback)();
    }

    // Taken before the loop lock, never on the loop thread.
    std::mutex mutex_;
    std::shared_ptr<pulse::Connection> connection_;
    // Taken on the loop thread too; never held while another lock is taken.
    std::mutex listenersMutex_;
    std::map<ListenerId, Listener> listeners_;
    ListenerId nextListener_ = 1;
    pulse::ServerDefaults lastDefaults_;
};

}  // namespace

std::shared_ptr<AudioHardware> AudioHardware::system() {
    // Lives for the whole process: server callbacks may refer to it until the very end.
    static const auto* const hardware = new std::shared_ptr<AudioHardware>(std::make_shared<PulseAudioHardware>());
    return *hardware;
}

}  // namespace quillmere::audio
