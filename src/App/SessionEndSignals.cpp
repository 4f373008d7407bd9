#include "App/SessionEndSignals.hpp"

#include "Core/FileDescriptor.hpp"
#include "Utilities/DevLogger.hpp"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace quillmere {

namespace {

// Written by the handler, which may only do async-signal-safe work.
volatile std::sig_atomic_t wakeFd = -1;

void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (wakeFd >= 0) (void)::write(wakeFd, &byte, 1);
    errno = saved;
}

}  // namespace

struct SessionEndSignals::Impl {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    struct sigaction previous {};
    bool installed = false;
    std::unique_ptr<QSocketNotifier> notifier;
};

SessionEndSignals::SessionEndSignals(std::function<void()> onTerminateRequested) : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    int fds[2];
    if (wakeFd >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log::app().warning("SIGTERM stays fatal: its handler could not be set up");
        return;
    }
    impl->readEnd.reset(fds[0]);
    impl->writeEnd.reset(fds[1]);
    impl->notifier = std::make_unique<QSocketNotifier>(impl->readEnd.get(), QSocketNotifier::Read);
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated, impl->notifier.get(),
                     [impl, callback = std::move(onTerminateRequested)] {
                         char buffer[64];
                         bool any = false;
                         while (::read(impl->readEnd.get(), buffer, sizeof buffer) > 0) any = true;
                         if (!any) return;
                         Log::app().info("Session end requested (SIGTERM)");
                         if (callback) callback();
                     });
    wakeFd = impl->writeEnd.get();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    impl->installed = ::sigaction(SIGTERM, &action, &impl->previous) == 0;
    if (!impl->installed) {
        wakeFd = -1;
        Log::app().warning("SIGTERM stays fatal: its handler could not be set up");
    }
}

SessionEndSignals::~SessionEndSignals() {
    if (impl_->installed) {
        ::sigaction(SIGTERM, &impl_->previous, nullptr);
        wakeFd = -1;
    }
    // The notifier goes before the pipe it watches.
    impl_->notifier.reset();
}

bool SessionEndSignals::isActive() const { return impl_->installed; }

}  // namespace quillmere
