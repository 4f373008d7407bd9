#include "Platform/Bus/SessionBusSignal.hpp"

#include "Core/FileDescriptor.hpp"
#include "Core/Task.hpp"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quillmere::bus {

namespace {

std::string errorText(const std::string& what, int r) { return what + ": " + std::strerror(-r); }

struct BusHandle {
    sd_bus* bus = nullptr;
    ~BusHandle() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

void openSessionBus(BusHandle& handle) {
    const int r = sd_bus_open_user(&handle.bus);
    if (r < 0) {
        handle.bus = nullptr;
        throw BusError(errorText("Cannot reach the session bus", r));
    }
}

}  // namespace

SignalName SignalName::parse(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        throw BusError("Not a signal name: " + name);
    }
    SignalName parsed;
    parsed.interface = name.substr(0, dot);
    parsed.member = name.substr(dot + 1);
    parsed.path = "/" + parsed.interface;
    for (char& c : parsed.path) {
        if (c == '.') c = '/';
    }
    if (!sd_bus_interface_name_is_valid(parsed.interface.c_str()) ||
        !sd_bus_member_name_is_valid(parsed.member.c_str()) || !sd_bus_object_path_is_valid(parsed.path.c_str())) {
        throw BusError("Not a signal name: " + name);
    }
    return parsed;
}

void postSessionSignal(const std::string& name) {
    const SignalName signal = SignalName::parse(name);
    BusHandle handle;
    openSessionBus(handle);
    const int r =
        sd_bus_emit_signal(handle.bus, signal.path.c_str(), signal.interface.c_str(), signal.member.c_str(), nullptr);
    if (r < 0) throw BusError(errorText("Cannot send " + name, r));
    sd_bus_flush(handle.bus);
}

struct SessionSignalObserver::Impl {
    BusHandle handle;
    sd_bus_slot* slot = nullptr;
    std::function<void()> onSignal;
    quillmere::FileDescriptor wakeFd;
    std::atomic<bool> stopping{false};
    // Runs loop() until stopping is set and wakeFd written.
    quillmere::Task<void> dispatcher;

    static int matched(sd_bus_message*, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Impl*>(userdata);
        if (self->onSignal) self->onSignal();
        return 0;
    }

    void loop() {
        while (!stopping.load()) {
            int r = sd_bus_process(handle.bus, nullptr);
            if (r < 0) return;  // the connection is gone
            if (r > 0) continue;
            struct pollfd fds[2] = {};
            fds[0].fd = sd_bus_get_fd(handle.bus);
            fds[0].events = static_cast<short>(sd_bus_get_events(handle.bus));
            fds[1].fd = wakeFd.get();
            fds[1].events = POLLIN;
            std::uint64_t usec = 0;
            int timeout = -1;
            if (sd_bus_get_timeout(handle.bus, &usec) >= 0 && usec != UINT64_MAX) {
                timeout = 1000;  // a pending reply's deadline: look again soon
            }
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        }
    }

    ~Impl() {
        if (slot) sd_bus_slot_unref(slot);
    }
};

SessionSignalObserver::SessionSignalObserver(const std::string& name, std::function<void()> onSignal)
    : impl_(std::make_unique<Impl>()) {
    const SignalName signal = SignalName::parse(name);
    impl_->onSignal = std::move(onSignal);
    openSessionBus(impl_->handle);
    const std::string rule = "type='signal',interface='" + signal.interface + "',member='" + signal.member + "'";
    const int r = sd_bus_add_match(impl_->handle.bus, &impl_->slot, rule.c_str(), &Impl::matched, impl_.get());
    if (r < 0) throw BusError(errorText("Cannot watch " + name, r));
    impl_->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->wakeFd) throw BusError(errorText("Cannot watch " + name, -errno));
    impl_->dispatcher = quillmere::Task<void>::run([impl = impl_.get()] { impl->loop(); });
}

SessionSignalObserver::~SessionSignalObserver() {
    impl_->stopping.store(true);
    const std::uint64_t one = 1;
    (void)impl_->wakeFd.writeAll(&one, sizeof one);
    if (impl_->dispatcher.valid()) impl_->dispatcher.wait();
}

}  // namespace quillmere::bus
