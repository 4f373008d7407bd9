#pragma once

#include <chrono>
#include <string>

namespace quillmere {

class DevLogger;

// A stopwatch for one multi-step operation: one debug line per finished step with the
// milliseconds since the operation began. A value; copies share the start time, and nothing
// is written when one is dropped without `done()`.
class TimingLogger {
public:
    TimingLogger(std::string component, std::string operation, const DevLogger& logger, bool logBegin = false);

    // "⏱️  [<component>] <operation>() <message>: <ms>ms"
    void log(const std::string& message) const;
    // "⏱️  [<component>] <operation>() DONE: <ms>ms"; returns the elapsed milliseconds.
    double done() const;

    double elapsedMilliseconds() const;

private:
    std::string component_;
    std::string operation_;
    std::chrono::steady_clock::time_point startTime_;
    const DevLogger* logger_;
};

}  // namespace quillmere
