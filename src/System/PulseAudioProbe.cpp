#include "System/PulseAudioProbe.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <functional>

namespace quillmere {

namespace {

// A private main loop and context, iterated by hand with a deadline so that a server that
// never answers cannot hang the caller.
class Session {
public:
    explicit Session(double timeoutSeconds)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(timeoutSeconds))) {
        loop_ = pa_mainloop_new();
        if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quillmere permission probe");
    }
    ~Session() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::string connect() {
        if (!context_) return "no audio client";
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return pa_strerror(pa_context_errno(context_));
        }
        bool failed = false;
        const bool ready = iterateUntil([&] {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) failed = true;
            return state == PA_CONTEXT_READY || failed;
        });
        if (!ready) return "the audio server did not answer in time";
        if (failed) return pa_strerror(pa_context_errno(context_));
        return {};
    }

    // Runs the loop until `done` holds or the deadline passes; false on time-out.
    bool iterateUntil(const std::function<bool()>& done) {
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline_) return false;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - now).count();
            if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left, 50'000))) < 0) return false;
            if (pa_mainloop_poll(loop_) < 0) return false;
            if (pa_mainloop_dispatch(loop_) < 0) return false;
        }
        return true;
    }

    pa_context* context() const { return context_; }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

PulseAudioProbe::PulseAudioProbe(double timeoutSeconds) : timeoutSeconds_(timeoutSeconds) {}

std::optional<PulseAudioProbe::ServerInfo> PulseAudioProbe::serverInfo() const {
    Session session(timeoutSeconds_);
    if (!session.connect().empty()) return std::nullopt;
    struct Result {
        bool done = false;
        ServerInfo info;
    } result;
    pa_operation* op = pa_context_get_server_info(
        session.context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* r = static_cast<Result*>(userdata);
            if (info) {
                if (info->default_sink_name) r->info.defaultSinkName = info->default_sink_name;
                if (info->default_source_name) r->info.defaultSourceName = info->default_source_name;
            }
            r->done = true;
        },
        &result);
    if (!op) return std::nullopt;
    const bool ok = session.iterateUntil([&] { return result.done; });
    pa_operation_unref(op);
    if (!ok) return std::nullopt;
    return result.info;
}

std::string PulseAudioProbe::tryRecord(const std::string& sourceName) const {
    Session session(timeoutSeconds_);
    if (auto why = session.connect(); !why.empty()) return why;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    pa_stream* stream = pa_stream_new(session.context(), "Quillmere permission probe", &spec, nullptr);
    if (!stream) return pa_strerror(pa_context_errno(session.context()));
    std::string why;
    if (pa_stream_connect_record(stream, sourceName.empty() ? nullptr : sourceName.c_str(), nullptr,
                                 PA_STREAM_NOFLAGS) < 0) {
        why = pa_strerror(pa_context_errno(session.context()));
    } else {
        bool failed = false;
        const bool settled = session.iterateUntil([&] {
            const auto state = pa_stream_get_state(stream);
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) failed = true;
            return state == PA_STREAM_READY || failed;
        });
        if (!settled) {
            why = "the recording stream did not start in time";
        } else if (failed) {
            why = pa_strerror(pa_context_errno(session.context()));
        }
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
    return why;
}

}  // namespace quillmere
