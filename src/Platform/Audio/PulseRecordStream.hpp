#pragma once

#include "Platform/Audio/PulseConnection.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quillmere::audio::pulse {

// A recording stream of 32-bit float samples on one connection. Its handlers run on the
// connection's thread; open, close and every query take the connection's lock.
class RecordStream {
public:
    struct Options {
        std::string name;
        std::string device;  // empty: the server's default source
        double sampleRate = 16000;
        std::uint32_t channels = 1;
        std::uint32_t fragmentFrames = 1024;
        bool dontMove = false;  // the server may not move it to another source
        std::map<std::string, std::string> properties;
    };
    enum class Event { ended, suspended, resumed, moved };
    // Interleaved frames; `hostTime` is the monotonic clock (seconds) at the first frame.
    using DataHandler = std::function<void(const float* samples, std::uint32_t frames, double hostTime)>;
    using EventHandler = std::function<void(Event event)>;

    // With the lock held: creates the stream and waits until it records. Null with `status`.
    static std::unique_ptr<RecordStream> open(Connection& connection, const Options& options, DataHandler onData,
                                              EventHandler onEvent, Status& status);
    // Disconnects (taking the lock unless already held); no handler runs after it returns.
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // With the lock held.
    std::uint32_t index() const;
    std::uint32_t deviceIndex() const;
    bool isRecording() const;
    const pa_sample_spec& sampleSpec() const { return spec_; }
    pa_stream* stream() const { return stream_; }

private:
    RecordStream(Connection& connection) : connection_(connection) {}
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onState(pa_stream* stream, void* self);
    static void onSuspended(pa_stream* stream, void* self);
    static void onMoved(pa_stream* stream, void* self);

    Connection& connection_;
    pa_stream* stream_ = nullptr;
    pa_sample_spec spec_{};
    DataHandler onData_;
    EventHandler onEvent_;
    bool ended_ = false;
};

}  // namespace quillmere::audio::pulse
