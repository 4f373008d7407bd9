#include "Platform/Bus/FileManager.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace quillmere::bus {

bool showItemsInFileManager(const std::vector<std::string>& uris, const std::string& startupId,
                            int timeoutMilliseconds) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeoutMilliseconds) * 1000);
    sd_bus_message* call = nullptr;
    bool ok =
        sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems") >= 0;
    ok = ok && sd_bus_message_open_container(call, 'a', "s") >= 0;
    for (const auto& uri : uris) ok = ok && sd_bus_message_append(call, "s", uri.c_str()) >= 0;
    ok = ok && sd_bus_message_close_container(call) >= 0;
    ok = ok && sd_bus_message_append(call, "s", startupId.c_str()) >= 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ok = ok && sd_bus_call(bus, call, 0, &error, &reply) >= 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return ok;
}

std::string fileUri(const std::string& absolutePath) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : absolutePath) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 0xF]);
        }
    }
    return uri;
}

}  // namespace quillmere::bus
