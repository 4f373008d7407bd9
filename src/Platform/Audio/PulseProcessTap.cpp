#include "Platform/Audio/ProcessTapBackend.hpp"

#include "Core/Task.hpp"
#include "Platform/Audio/PulseIntrospection.hpp"
#include "Platform/Audio/PulseRecordStream.hpp"

#include <map>
#include <mutex>

namespace quillmere::audio {

namespace {

// The tap is the default output's monitor. Every process plays through the default output, so
// following it (when it changes, or when the server moves the stream elsewhere) keeps hearing
// every process, as a tap over all processes does.
class PulseProcessTap final : public ProcessTapBackend, public std::enable_shared_from_this<PulseProcessTap> {
public:
    ~PulseProcessTap() override {
        std::lock_guard lock(mutex_);
        devices_.clear();
        for (auto& [id, tap] : taps_) detach(tap);
    }

    Status createProcessTap(const TapDescription&, ObjectId& tap) override {
        Status status = noError;
        auto connection = pulse::Connection::open("Quillmere System Audio Tap", status);
        if (!connection) return status;
        Tap state;
        state.connection = connection;
        {
            pulse::Connection::Lock lock(*connection);
            pulse::DeviceInfo monitor;
            if (Status s = currentMonitor(*connection, monitor); s != noError) return s;
            state.spec = monitor.sampleSpec;
            std::weak_ptr<PulseProcessTap> weak = weak_from_this();
            state.eventHandler = connection->addEventHandler([weak](pa_subscription_event_type_t type, std::uint32_t) {
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
                if (auto self = weak.lock()) self->followDefaultOutputSoon();
            });
        }
        std::lock_guard lock(mutex_);
        tap = static_cast<ObjectId>(nextId_++);
        taps_.emplace(tap, std::move(state));
        return noError;
    }

    Status tapFormat(ObjectId tap, StreamDescription& out) override {
        std::lock_guard lock(mutex_);
        const auto it = taps_.find(tap);
        if (it == taps_.end()) return unknownObjectError;
        out = StreamDescription::float32(it->second.spec.rate, it->second.spec.channels);
        return noError;
    }

    Status createAggregateDevice(const AggregateDescription& description, ObjectId& device) override {
        std::lock_guard lock(mutex_);
        if (description.tapUIDs.empty() || taps_.empty()) return illegalOperationError;
        device = static_cast<ObjectId>(nextId_++);
        Device state;
        state.tap = taps_.rbegin()->first;
        state.name = description.name;
        state.uid = description.uid;
        devices_.emplace(device, std::move(state));
        return noError;
    }

    Status createIOProc(ObjectId device, InputProc proc, IOProcId& id) override {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end()) return unknownObjectError;
        id = nextId_++;
        it->second.procId = id;
        it->second.proc = std::move(proc);
        return noError;
    }

    Status startDevice(ObjectId device, IOProcId id) override {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end() || it->second.procId != id) return unknownObjectError;
        Device& d = it->second;
        if (d.stream) return noError;
        Tap& tap = taps_.at(d.tap);
        pulse::Connection::Lock loopLock(*tap.connection);
        pulse::DeviceInfo monitor;
        if (Status s = currentMonitor(*tap.connection, monitor); s != noError) return s;
        pulse::RecordStream::Options options;
        options.name = d.name;
        options.device = monitor.name;
        options.sampleRate = tap.spec.rate;
        options.channels = tap.spec.channels;
        options.fragmentFrames = std::max<std::uint32_t>(1, tap.spec.rate / 100);
        options.properties = {{"quillmere.tap.uid", d.uid}, {PA_PROP_MEDIA_ROLE, "production"}};
        const std::uint32_t channels = tap.spec.channels;
        auto proc = d.proc;
        std::weak_ptr<PulseProcessTap> weak = weak_from_this();
        Status status = noError;
        d.stream = pulse::RecordStream::open(
            *tap.connection, options,
            [proc, channels](const float* samples, std::uint32_t frames, double) {
                AudioBufferListView list;
                list.buffers.push_back(AudioBufferView{channels, frames * channels * 4, samples});
                if (proc) proc(list);
            },
            [weak](pulse::RecordStream::Event event) {
                if (event != pulse::RecordStream::Event::moved) return;
                if (auto self = weak.lock()) self->followDefaultOutputSoon();
            },
            status);
        return status;
    }

    Status stopDevice(ObjectId device, IOProcId id) override {
        std::unique_ptr<pulse::RecordStream> stream;
        {
            std::lock_guard lock(mutex_);
            const auto it = devices_.find(device);
            if (it == devices_.end() || it->second.procId != id) return unknownObjectError;
            stream = std::move(it->second.stream);
        }
        stream.reset();  // disconnects under the loop lock: no callback runs afterwards
        return noError;
    }

    Status destroyIOProc(ObjectId device, IOProcId id) override {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end() || it->second.procId != id) return unknownObjectError;
        it->second.proc = nullptr;
        it->second.procId = 0;
        return noError;
    }

    Status destroyAggregateDevice(ObjectId device) override {
        std::unique_ptr<pulse::RecordStream> stream;
        {
            std::lock_guard lock(mutex_);
            const auto it = devices_.find(device);
            if (it == devices_.end()) return unknownObjectError;
            stream = std::move(it->second.stream);
            devices_.erase(it);
        }
        return noError;
    }

    Status destroyProcessTap(ObjectId tap) override {
        std::lock_guard lock(mutex_);
        const auto it = taps_.find(tap);
        if (it == taps_.end()) return unknownObjectError;
        detach(it->second);
        taps_.erase(it);
        return noError;
    }

    Status deviceIsRunning(ObjectId device, std::uint32_t& out) override {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end()) return unknownObjectError;
        if (!it->second.stream) {
            out = 0;
            return noError;
        }
        const Tap& tap = taps_.at(it->second.tap);
        pulse::Connection::Lock loopLock(*tap.connection);
        out = it->second.stream->isRecording() ? 1 : 0;
        return noError;
    }

    Status nominalSampleRate(ObjectId device, double& out) override {
        std::lock_guard lock(mutex_);
        const auto it = devices_.find(device);
        if (it == devices_.end()) return unknownObjectError;
        Tap& tap = taps_.at(it->second.tap);
        pulse::Connection::Lock loopLock(*tap.connection);
        if (!it->second.stream) {
            out = tap.spec.rate;
            return noError;
        }
        pulse::DeviceInfo source;
        bool found = false;
        if (Status s = pulse::getSourceByIndex(*tap.connection, it->second.stream->deviceIndex(), source, found);
            s != noError) {
            return s;
        }
        if (!found) return unknownObjectError;
        out = source.sampleSpec.rate;
        return noError;
    }

private:
    struct Tap {
        std::shared_ptr<pulse::Connection> connection;
        pa_sample_spec spec{};
        std::uint64_t eventHandler = 0;
    };
    struct Device {
        ObjectId tap = 0;
        std::string name;
        std::string uid;
        InputProc proc;
        IOProcId procId = 0;
        std::unique_ptr<pulse::RecordStream> stream;
    };

    static Status currentMonitor(pulse::Connection& connection, pulse::DeviceInfo& out) {
        pulse::ServerDefaults defaults;
        if (Status s = pulse::getServerDefaults(connection, defaults); s != noError) return s;
        if (defaults.defaultSink.empty()) return PA_ERR_NOENTITY;
        pulse::DeviceInfo sink;
        bool found = false;
        if (Status s = pulse::getSinkByName(connection, defaults.defaultSink, sink, found); s != noError) return s;
        if (!found || sink.monitorSourceName.empty()) return PA_ERR_NOENTITY;
        if (Status s = pulse::getSourceByName(connection, sink.monitorSourceName, out, found); s != noError) return s;
        return found ? noError : PA_ERR_NOENTITY;
    }

    void detach(Tap& tap) {
        if (!tap.connection) return;
        pulse::Connection::Lock loopLock(*tap.connection);
        tap.connection->removeHandler(tap.eventHandler);
    }

    // Server events arrive on the loop thread, which cannot wait for answers: the check runs on
    // a pool thread.
    void followDefaultOutputSoon() {
        std::weak_ptr<PulseProcessTap> weak = weak_from_this();
        Task<void>::run([weak] {
            if (auto self = weak.lock()) self->followDefaultOutput();
        });
    }

    void followDefaultOutput() {
        std::lock_guard lock(mutex_);
        for (auto& [id, device] : devices_) {
            if (!device.stream) continue;
            Tap& tap = taps_.at(device.tap);
            pulse::Connection::Lock loopLock(*tap.connection);
            pulse::DeviceInfo monitor;
            if (currentMonitor(*tap.connection, monitor) != noError) continue;
            if (device.stream->deviceIndex() == monitor.index) continue;
            tap.connection->finish(pa_context_move_source_output_by_index(
                tap.connection->context(), device.stream->index(), monitor.index, nullptr, nullptr));
        }
    }

    std::mutex mutex_;
    std::map<ObjectId, Tap> taps_;
    std::map<ObjectId, Device> devices_;
    std::uint64_t nextId_ = 1;
};

}  // namespace

std::shared_ptr<ProcessTapBackend> ProcessTapBackend::makeDefault() { return std::make_shared<PulseProcessTap>(); }

}  // namespace quillmere::audio
