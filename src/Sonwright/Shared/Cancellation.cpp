#include "Sonwright/Shared/Cancellation.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sonwright {

void sleepFor(double seconds, const std::stop_token& stop) {
    checkCancellation(stop);
    if (!(seconds > 0)) return;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
    cv.wait_until(lock, stop, deadline, [] { return false; });
    checkCancellation(stop);
}

}  // namespace sonwright
