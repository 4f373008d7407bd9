#include "Platform/Audio/AudioInputEngine.hpp"

#include "Core/Task.hpp"
#include "Platform/Audio/PulseDeviceIds.hpp"
#include "Platform/Audio/PulseIntrospection.hpp"
#include "Platform/Audio/PulseRecordStream.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace quillmere::audio {

namespace {

// The node records the pinned source or, without a pin, the default source. The stream may
// not be moved by the server: when its source changes or goes away the engine stops and tells
// its observer, as an audio engine does when its device changes under it.
class PulseInputEngine final : public AudioInputEngine {
public:
    PulseInputEngine() : state_(std::make_shared<State>()) {}

    ~PulseInputEngine() override {
        std::lock_guard lock(state_->mutex);
        state_->running = false;
        state_->stream.reset();
        if (state_->connection) {
            pulse::Connection::Lock loopLock(*state_->connection);
            state_->connection->removeHandler(state_->eventHandler);
        }
    }

    bool hasAudioUnit() override {
        std::lock_guard lock(state_->mutex);
        Status status = noError;
        return state_->ensureConnection(status);
    }

    Status setCurrentDevice(ObjectId device) override {
        const auto ref = pulse::decodeDevice(device);
        if (!ref || !ref->isSource) return unknownObjectError;
        std::lock_guard lock(state_->mutex);
        Status status = noError;
        if (!state_->ensureConnection(status)) return status;
        pulse::Connection::Lock loopLock(*state_->connection);
        pulse::DeviceInfo source;
        bool found = false;
        if (Status s = pulse::getSourceByIndex(*state_->connection, ref->index, source, found); s != noError) return s;
        if (!found) return unknownObjectError;
        state_->pinned = source.name;
        return noError;
    }

    InputFormat inputFormat() override {
        std::lock_guard lock(state_->mutex);
        Status status = noError;
        if (!state_->ensureConnection(status)) return {};
        pulse::Connection::Lock loopLock(*state_->connection);
        pulse::DeviceInfo source;
        if (state_->currentSource(source) != noError) return {};
        return InputFormat{static_cast<double>(source.sampleSpec.rate), source.sampleSpec.channels};
    }

    void installTap(std::uint32_t bufferFrames, InputFormat format, TapBlock block) override {
        if (!(format.sampleRate > 0) || format.channels == 0) {
            throw AudioEngineError(AudioEngineError::Kind::tapInstallFailed, PA_ERR_INVALID,
                                   "The tap format has no sample rate or no channels");
        }
        std::lock_guard lock(state_->mutex);
        state_->bufferFrames = bufferFrames;
        state_->tapFormat = format;
        state_->setTap(std::make_shared<TapBlock>(std::move(block)));
    }

    void removeTap() override {
        std::lock_guard lock(state_->mutex);
        state_->setTap(nullptr);
    }

    void start() override {
        std::lock_guard lock(state_->mutex);
        if (state_->running) return;
        state_->stream.reset();
        Status status = noError;
        if (!state_->ensureConnection(status)) {
            throw AudioEngineError(AudioEngineError::Kind::startFailed, status, "No audio server answered");
        }
        pulse::Connection::Lock loopLock(*state_->connection);
        pulse::DeviceInfo source;
        if (Status s = state_->currentSource(source); s != noError) {
            throw AudioEngineError(AudioEngineError::Kind::startFailed, s, "The input device is not available");
        }
        const InputFormat format =
            state_->tapFormat.sampleRate > 0
                ? state_->tapFormat
                : InputFormat{static_cast<double>(source.sampleSpec.rate), source.sampleSpec.channels};
        pulse::RecordStream::Options options;
        options.name = "Quillmere Microphone";
        options.device = source.name;
        options.sampleRate = format.sampleRate;
        options.channels = format.channels;
        options.fragmentFrames = state_->bufferFrames > 0 ? state_->bufferFrames : 1024;
        options.dontMove = true;
        options.properties = {{PA_PROP_MEDIA_ROLE, "phone"}};
        std::weak_ptr<State> weak = state_;
        State* raw = state_.get();
        const double rate = format.sampleRate;
        const std::uint32_t channels = format.channels;
        state_->stream = pulse::RecordStream::open(
            *state_->connection, options,
            // Runs with the loop lock held, which also guards the tap block.
            [raw, rate, channels](const float* samples, std::uint32_t frames, double hostTime) {
                if (!raw->running || !raw->tap) return;
                (*raw->tap)(AudioInputBlock{samples, frames, channels, rate, true, hostTime});
            },
            [weak](pulse::RecordStream::Event event) {
                if (event != pulse::RecordStream::Event::ended && event != pulse::RecordStream::Event::suspended) {
                    return;
                }
                if (auto state = weak.lock()) state->stopOnItsOwn();
            },
            status);
        if (!state_->stream) {
            throw AudioEngineError(AudioEngineError::Kind::startFailed, status,
                                   std::string("The input could not be recorded: ") + pa_strerror(status));
        }
        state_->recording = source.name;
        state_->running = true;
    }

    void stop() override {
        std::lock_guard lock(state_->mutex);
        state_->running = false;
        state_->stream.reset();
    }

    bool isRunning() override { return state_->running; }

    void setConfigurationChangeObserver(std::function<void()> observer) override {
        std::lock_guard lock(state_->observerMutex);
        state_->observer = std::move(observer);
    }

private:
    struct State : std::enable_shared_from_this<State> {
        // Taken before the loop lock, never on the loop thread.
        std::mutex mutex;
        std::shared_ptr<pulse::Connection> connection;
        std::uint64_t eventHandler = 0;
        std::string pinned;     // the pinned source's name
        std::string recording;  // the source the running stream records
        std::uint32_t bufferFrames = 0;
        InputFormat tapFormat;
        std::unique_ptr<pulse::RecordStream> stream;
        // Guarded by the loop lock: read by the stream's callback.
        std::shared_ptr<TapBlock> tap;
        std::atomic<bool> running{false};
        // Taken alone, on any thread.
        std::mutex observerMutex;
        std::function<void()> observer;

        bool ensureConnection(Status& status) {
            const char* address = std::getenv("PULSE_SERVER");
            if (connection && connection->serverAddress() == (address ? address : "") && connection->isReady()) {
                return true;
            }
            if (connection) {
                pulse::Connection::Lock loopLock(*connection);
                connection->removeHandler(eventHandler);
            }
            stream.reset();
            connection = pulse::Connection::open("Quillmere Microphone", status);
            if (!connection) return false;
            std::weak_ptr<State> weak = weak_from_this();
            pulse::Connection::Lock loopLock(*connection);
            eventHandler = connection->addEventHandler([weak](pa_subscription_event_type_t type, std::uint32_t) {
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
                // The loop thread cannot wait for answers: the check runs on a pool thread.
                Task<void>::run([weak] {
                    if (auto state = weak.lock()) state->checkDefaultInput();
                });
            });
            return true;
        }

        // With both locks held: the pinned source while it exists, else the default source.
        Status currentSource(pulse::DeviceInfo& out) {
            bool found = false;
            if (!pinned.empty()) {
                if (Status s = pulse::getSourceByName(*connection, pinned, out, found); s != noError) return s;
                if (found) return noError;
                pinned.clear();  // the pinned device is gone: the node follows the default again
            }
            pulse::ServerDefaults defaults;
            if (Status s = pulse::getServerDefaults(*connection, defaults); s != noError) return s;
            if (defaults.defaultSource.empty()) return PA_ERR_NOENTITY;
            if (Status s = pulse::getSourceByName(*connection, defaults.defaultSource, out, found); s != noError) {
                return s;
            }
            return found ? noError : PA_ERR_NOENTITY;
        }

        void setTap(std::shared_ptr<TapBlock> block) {
            if (!connection) {
                tap = std::move(block);
                return;
            }
            pulse::Connection::Lock loopLock(*connection);
            tap = std::move(block);
        }

        void checkDefaultInput() {
            {
                std::lock_guard lock(mutex);
                if (!running || !pinned.empty() || !connection) return;
                pulse::Connection::Lock loopLock(*connection);
                pulse::ServerDefaults defaults;
                if (pulse::getServerDefaults(*connection, defaults) != noError) return;
                if (defaults.defaultSource == recording) return;
            }
            stopOnItsOwn();
        }

        // On any thread but the owner's; the stream itself is closed by the owner's next call.
        void stopOnItsOwn() {
            if (!running.exchange(false)) return;
            std::function<void()> notify;
            {
                std::lock_guard lock(observerMutex);
                notify = observer;
            }
            if (notify) notify();
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<AudioInputEngine> AudioInputEngine::makeDefault() { return std::make_unique<PulseInputEngine>(); }

}  // namespace quillmere::audio
