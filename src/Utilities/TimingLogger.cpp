#include "Utilities/TimingLogger.hpp"

#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

namespace quillmere {

TimingLogger::TimingLogger(std::string component, std::string operation, const DevLogger& logger, bool logBegin)
    : component_(std::move(component)), operation_(std::move(operation)), startTime_(std::chrono::steady_clock::now()),
      logger_(&logger) {
    if (logBegin) {
        logger_->debug([&] { return fmt::format("⏱️  [{}] {}() BEGIN", component_, operation_); });
    }
}

double TimingLogger::elapsedMilliseconds() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startTime_).count();
}

void TimingLogger::log(const std::string& message) const {
    const double ms = elapsedMilliseconds();
    logger_->debug([&] { return fmt::format("⏱️  [{}] {}() {}: {:.3f}ms", component_, operation_, message, ms); });
}

double TimingLogger::done() const {
    const double ms = elapsedMilliseconds();
    logger_->debug([&] { return fmt::format("⏱️  [{}] {}() DONE: {:.3f}ms", component_, operation_, ms); });
    return ms;
}

}  // namespace quillmere
