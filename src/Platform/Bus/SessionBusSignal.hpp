#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillmere::bus {

class BusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A payload-free wake-up between processes of the same user: a signal on the D-Bus session bus.
// A name such as "app.quillmere.mcpNetworkLogEntry" travels as member "mcpNetworkLogEntry" of
// interface "app.quillmere" on object path "/app/quillmere".
struct SignalName {
    std::string path;
    std::string interface;
    std::string member;

    // Throws BusError when the name has no interface part or its parts are not valid D-Bus names.
    static SignalName parse(const std::string& name);
};

// Emits the signal once on the session bus (DBUS_SESSION_BUS_ADDRESS). Throws BusError when
// there is no bus to reach.
void postSessionSignal(const std::string& name);

// Receives a named signal from the session bus for as long as it lives. The match is in place
// when the constructor returns; `onSignal` runs on the observer's own thread, once per signal.
class SessionSignalObserver {
public:
    // Throws BusError when the bus cannot be reached.
    SessionSignalObserver(const std::string& name, std::function<void()> onSignal);
    ~SessionSignalObserver();
    SessionSignalObserver(const SessionSignalObserver&) = delete;
    SessionSignalObserver& operator=(const SessionSignalObserver&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::bus
