#include "Platform/Audio/PulseIntrospection.hpp"

#include <charconv>
#include <cstring>

namespace quillmere::audio::pulse {

namespace {

std::string property(const pa_proplist* props, const char* key) {
    const char* value = props ? pa_proplist_gets(props, key) : nullptr;
    return value ? std::string(value) : std::string();
}

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

template <class Info>
void fillCommon(DeviceInfo& out, const Info& info) {
    out.index = info.index;
    out.name = text(info.name);
    out.description = text(info.description);
    out.sampleSpec = info.sample_spec;
    out.channelMap = info.channel_map;
    out.volume = info.volume;
    out.mute = info.mute != 0;
    out.driver = text(info.driver);
    out.deviceClass = property(info.proplist, PA_PROP_DEVICE_CLASS);
    out.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
    out.api = property(info.proplist, PA_PROP_DEVICE_API);
    out.formFactor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
}

DeviceInfo fromSource(const pa_source_info& info) {
    DeviceInfo out;
    out.isSource = true;
    fillCommon(out, info);
    out.monitorOfSink = info.monitor_of_sink;
    out.running = info.state == PA_SOURCE_RUNNING;
    return out;
}

DeviceInfo fromSink(const pa_sink_info& info) {
    DeviceInfo out;
    out.isSource = false;
    fillCommon(out, info);
    out.monitorSourceName = text(info.monitor_source_name);
    out.running = info.state == PA_SINK_RUNNING;
    return out;
}

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* out = static_cast<ServerDefaults*>(userdata);
    if (!info) return;
    out->defaultSink = text(info->default_sink_name);
    out->defaultSource = text(info->default_source_name);
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol || !info) return;
    static_cast<std::vector<DeviceInfo>*>(userdata)->push_back(fromSource(*info));
}

void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol || !info) return;
    static_cast<std::vector<DeviceInfo>*>(userdata)->push_back(fromSink(*info));
}

void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    if (eol || !info) return;
    ClientInfo client;
    client.index = info->index;
    client.applicationName = property(info->proplist, PA_PROP_APPLICATION_NAME);
    client.binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    const std::string pid = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (!pid.empty() && error == std::errc() && end == pid.data() + pid.size()) client.pid = value;
    static_cast<std::vector<ClientInfo>*>(userdata)->push_back(std::move(client));
}

void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    if (eol || !info) return;
    static_cast<std::vector<ClientStreamInfo>*>(userdata)->push_back(
        ClientStreamInfo{info->index, info->client, info->sink, info->corked != 0});
}

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    if (eol || !info) return;
    static_cast<std::vector<ClientStreamInfo>*>(userdata)->push_back(
        ClientStreamInfo{info->index, info->client, info->source, info->corked != 0});
}

void onSuccess(pa_context*, int success, void* userdata) { *static_cast<int*>(userdata) = success; }

Status finishSuccess(Connection& connection, pa_operation* op, const int& success) {
    const Status status = connection.finish(op);
    if (status != noError) return status;
    return success ? noError : connection.lastError();
}

template <class Lookup>
Status lookupOne(Connection& connection, Lookup&& start, DeviceInfo& out, bool& found) {
    std::vector<DeviceInfo> items;
    const Status status = connection.finish(start(&items));
    found = !items.empty();
    if (found) out = std::move(items.front());
    // Asking for a device that does not exist is an answer, not a failure.
    if (status != noError && !found && pa_context_get_state(connection.context()) == PA_CONTEXT_READY) return noError;
    return status;
}

}  // namespace

Status getServerDefaults(Connection& connection, ServerDefaults& out) {
    return connection.finish(pa_context_get_server_info(connection.context(), &onServerInfo, &out));
}

Status getSources(Connection& connection, std::vector<DeviceInfo>& out) {
    out.clear();
    return connection.finish(pa_context_get_source_info_list(connection.context(), &onSource, &out));
}

Status getSinks(Connection& connection, std::vector<DeviceInfo>& out) {
    out.clear();
    return connection.finish(pa_context_get_sink_info_list(connection.context(), &onSink, &out));
}

Status getSourceByName(Connection& connection, const std::string& name, DeviceInfo& out, bool& found) {
    return lookupOne(
        connection,
        [&](std::vector<DeviceInfo>* items) {
            return pa_context_get_source_info_by_name(connection.context(), name.c_str(), &onSource, items);
        },
        out, found);
}

Status getSinkByName(Connection& connection, const std::string& name, DeviceInfo& out, bool& found) {
    return lookupOne(
        connection,
        [&](std::vector<DeviceInfo>* items) {
            return pa_context_get_sink_info_by_name(connection.context(), name.c_str(), &onSink, items);
        },
        out, found);
}

Status getSourceByIndex(Connection& connection, std::uint32_t index, DeviceInfo& out, bool& found) {
    return lookupOne(
        connection,
        [&](std::vector<DeviceInfo>* items) {
            return pa_context_get_source_info_by_index(connection.context(), index, &onSource, items);
        },
        out, found);
}

Status getSinkByIndex(Connection& connection, std::uint32_t index, DeviceInfo& out, bool& found) {
    return lookupOne(
        connection,
        [&](std::vector<DeviceInfo>* items) {
            return pa_context_get_sink_info_by_index(connection.context(), index, &onSink, items);
        },
        out, found);
}

Status getClients(Connection& connection, std::vector<ClientInfo>& out) {
    out.clear();
    return connection.finish(pa_context_get_client_info_list(connection.context(), &onClient, &out));
}

Status getSinkInputs(Connection& connection, std::vector<ClientStreamInfo>& out) {
    out.clear();
    return connection.finish(pa_context_get_sink_input_info_list(connection.context(), &onSinkInput, &out));
}

Status getSourceOutputs(Connection& connection, std::vector<ClientStreamInfo>& out) {
    out.clear();
    return connection.finish(pa_context_get_source_output_info_list(connection.context(), &onSourceOutput, &out));
}

Status setSourceVolume(Connection& connection, std::uint32_t index, const pa_cvolume& volume) {
    int success = 0;
    return finishSuccess(
        connection, pa_context_set_source_volume_by_index(connection.context(), index, &volume, &onSuccess, &success),
        success);
}

Status setSinkVolume(Connection& connection, std::uint32_t index, const pa_cvolume& volume) {
    int success = 0;
    return finishSuccess(
        connection, pa_context_set_sink_volume_by_index(connection.context(), index, &volume, &onSuccess, &success),
        success);
}

std::string tryRecord(Connection& connection, const std::string& source, double timeoutSeconds) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    pa_stream* stream = pa_stream_new(connection.context(), "Quillmere permission probe", &spec, nullptr);
    if (!stream) return pa_strerror(pa_context_errno(connection.context()));
    pa_stream_set_state_callback(
        stream,
        [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        connection.loop());
    std::string why;
    if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), nullptr, PA_STREAM_NOFLAGS) < 0) {
        why = pa_strerror(pa_context_errno(connection.context()));
    } else {
        const Status status = connection.wait(
            [stream] {
                const auto state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
            },
            timeoutSeconds);
        if (status == PA_ERR_TIMEOUT) {
            why = "the recording stream did not start in time";
        } else if (status != noError || pa_stream_get_state(stream) != PA_STREAM_READY) {
            why = pa_strerror(pa_context_errno(connection.context()));
        }
        pa_stream_disconnect(stream);
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return why;
}

}  // namespace quillmere::audio::pulse
