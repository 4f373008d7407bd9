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

void writeToStderr(std::string_view label, std::exception_ptr error, const std::source_location& postedAt) {
    const std::string what = describeException(error, "unknown exception");
    std::fprintf(stderr, "[%.*s] uncaught exception in queued work posted at %s: %s\n", static_cast<int>(label.size()),
                 label.data(), describeLocation(postedAt).c_str(), what.c_str());
}
}  // namespace

std::string describeException(const std::exception_ptr& error, std::string_view fallback) {
    if (!error) return std::string(fallback);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(fallback);
    }
}

void setUncaughtWorkHandler(UncaughtWorkHandler handler) {
    std::lock_guard lock(handlerMutex);
    currentHandler() = handler ? std::make_shared<const UncaughtWorkHandler>(std::move(handler)) : nullptr;
}

void reportUncaughtWork(std::string_view queueLabel, std::exception_ptr error,
                        const std::source_location& postedAt) noexcept {
    std::shared_ptr<const UncaughtWorkHandler> handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = currentHandler();
    }
    try {
        if (handler) {
            (*handler)(queueLabel, error, postedAt);
            return;
        }
        writeToStderr(queueLabel, error, postedAt);
    } catch (...) {}
}

std::string describeLocation(const std::source_location& location) {
    std::string_view file = location.file_name();
    // The compiler sees the path it was given (absolute, or relative under ccache); from the
    // last top-level folder of the tree on, it reads the same everywhere.
    for (std::string_view top : {"src/", "tests/", "bench/"}) {
        const auto at = file.rfind(top);
        if (at != std::string_view::npos && (at == 0 || file[at - 1] == '/')) {
            file.remove_prefix(at);
            break;
        }
    }
    return std::string(file) + ":" + std::to_string(location.line());
}

}  // namespace quillmere
