#include "Services/RetryWithBackoff.hpp"

#include "Utilities/DevLogger.hpp"

#include <mutex>

namespace quillmere::RetryWithBackoff {

namespace {

void reportNotBuilt() {
    static std::once_flag once;
    std::call_once(once, [] { Log::system().warning("RetryWithBackoff: not built yet"); });
}

}  // namespace

void run(int, int, int, const std::string&, const ShouldRetry&, const std::function<void()>& operation,
         std::stop_token) {
    reportNotBuilt();
    operation();
}

bool isTransientURLError(const std::exception_ptr&) {
    reportNotBuilt();
    return false;
}

}  // namespace quillmere::RetryWithBackoff
