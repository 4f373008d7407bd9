#include "Platform/Audio/PulseRecordStream.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace quillmere::audio::pulse {

namespace {

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<RecordStream> RecordStream::open(Connection& connection, const Options& options, DataHandler onData,
                                                 EventHandler onEvent, Status& status) {
    std::unique_ptr<RecordStream> self(new RecordStream(connection));
    if (!(options.sampleRate > 0) || options.sampleRate > PA_RATE_MAX || options.channels == 0 ||
        options.channels > PA_CHANNELS_MAX) {
        status = PA_ERR_INVALID;
        return nullptr;
    }
    self->spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(std::lround(options.sampleRate)),
                                 static_cast<std::uint8_t>(options.channels)};
    pa_proplist* props = pa_proplist_new();
    for (const auto& [key, value] : options.properties) pa_proplist_sets(props, key.c_str(), value.c_str());
    self->stream_ =
        pa_stream_new_with_proplist(connection.context(), options.name.c_str(), &self->spec_, nullptr, props);
    pa_proplist_free(props);
    if (!self->stream_) {
        status = connection.lastError();
        return nullptr;
    }
    self->onData_ = std::move(onData);
    self->onEvent_ = std::move(onEvent);
    pa_stream_set_read_callback(self->stream_, &RecordStream::onRead, self.get());
    pa_stream_set_state_callback(self->stream_, &RecordStream::onState, self.get());
    pa_stream_set_suspended_callback(self->stream_, &RecordStream::onSuspended, self.get());
    pa_stream_set_moved_callback(self->stream_, &RecordStream::onMoved, self.get());

    pa_buffer_attr attr;
    attr.maxlength = std::numeric_limits<std::uint32_t>::max();
    attr.tlength = std::numeric_limits<std::uint32_t>::max();
    attr.prebuf = std::numeric_limits<std::uint32_t>::max();
    attr.minreq = std::numeric_limits<std::uint32_t>::max();
    attr.fragsize = static_cast<std::uint32_t>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(static_cast<std::uint64_t>(options.fragmentFrames) * pa_frame_size(&self->spec_),
                                   1u << 20)));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                (options.dontMove ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    if (pa_stream_connect_record(self->stream_, options.device.empty() ? nullptr : options.device.c_str(), &attr,
                                 flags) < 0) {
        status = connection.lastError();
        return nullptr;
    }
    pa_stream* stream = self->stream_;
    status = connection.wait([stream] {
        const auto state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
    });
    if (status == noError && pa_stream_get_state(stream) != PA_STREAM_READY) status = connection.lastError();
    if (status != noError) return nullptr;
    return self;
}

RecordStream::~RecordStream() {
    if (!stream_) return;
    Connection::Lock lock(connection_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

std::uint32_t RecordStream::index() const { return pa_stream_get_index(stream_); }

std::uint32_t RecordStream::deviceIndex() const { return pa_stream_get_device_index(stream_); }

bool RecordStream::isRecording() const {
    return pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_is_suspended(stream_) != 1 &&
           pa_stream_is_corked(stream_) != 1;
}

void RecordStream::onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const std::size_t frameSize = pa_frame_size(&self->spec_);
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // A hole (no data) means the server lost audio; nothing is delivered for it.
        if (data && self->onData_ && bytes >= frameSize) {
            const auto frames = static_cast<std::uint32_t>(bytes / frameSize);
            const double hostTime = monotonicSeconds() - frames / static_cast<double>(self->spec_.rate);
            self->onData_(static_cast<const float*>(data), frames, hostTime);
        }
        pa_stream_drop(stream);
    }
}

void RecordStream::onState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const auto state = pa_stream_get_state(stream);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->ended_) {
        self->ended_ = true;
        if (self->onEvent_) self->onEvent_(Event::ended);
    }
    self->connection_.signal();
}

void RecordStream::onSuspended(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    if (self->onEvent_) self->onEvent_(pa_stream_is_suspended(stream) == 1 ? Event::suspended : Event::resumed);
}

void RecordStream::onMoved(pa_stream*, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    if (self->onEvent_) self->onEvent_(Event::moved);
}

}  // namespace quillmere::audio::pulse
