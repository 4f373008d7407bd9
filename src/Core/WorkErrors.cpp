#include "Core/WorkErrors.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace quillmere {

namespace {
std::mutex handlerMutex;
std::shared_ptr<const UncaughtWorkHandler>& currentHandler() {
    static std::shared_ptr<const UncaughtWorkHandler> handler;
    return handler;
}

void writeToStderr(std::string_view label, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    std::fprintf(stderr, "[%.*s] uncaught exception in queued work: %s\n", static_cast<int>(label.size()), label.data(),
                 what.c_str());
}
}  // namespace

void setUncaughtWorkHandler(UncaughtWorkHandler handler) {
    std::lock_guard lock(handlerMutex);
    currentHandler() = handler ? std::make_shared<const UncaughtWorkHandler>(std::move(handler)) : nullptr;
}

void reportUncaughtWork(std::string_view queueLabel, std::exception_ptr error) noexcept {
    std::shared_ptr<const UncaughtWorkHandler> handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = currentHandler();
    }
    try {
        if (handler) {
            (*handler)(queueLabel, error);
            return;
        }
    } catch (...) {}
    writeToStderr(queueLabel, error);
}

}  // namespace quillmere
