#pragma once

#include "Core/Cancellation.hpp"
#include "Core/Clock.hpp"
#include "Services/TelemetryService.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Utilities/DevLogger.hpp"

#include <exception>
#include <stop_token>
#include <string>

namespace quillmere {

// One attempt, then, unless it was cancelled, a warning on `log`, a pause of `delay` seconds on
// `clock` (a cancelled pause throws) and one more attempt whose outcome is final.
template <class Attempt>
auto retryOnce(const std::string& label, double delay, const DevLogger& log, Clock& clock, const std::stop_token& stop,
               Attempt&& attempt) -> decltype(attempt()) {
    try {
        return attempt();
    } catch (...) {
        const auto error = std::current_exception();
        if (sonwright::RetryPolicy::isCancellation(error)) throw CancellationError();
        std::string type = "Error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            type = telemetryTypeName(e);
        } catch (...) {}
        log.warning("\u26A0\uFE0F  [" + label + "] failed (" + type + ": " +
                        ModelsManager::localizedDescription(error) + ") \u2014 retrying once",
                    true);
    }
    if (delay > 0) sleepFor(delay, stop, clock);
    return attempt();
}

}  // namespace quillmere
