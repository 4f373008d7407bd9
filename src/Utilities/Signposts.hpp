#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quillmere {

// The application's one signpost log: named intervals around expensive operations
// ("modelLoad", "asrFinalize", "meetingSave", "fusionSummary", "diarization") for profiling
// tools. Intervals go to a sink; without one installed they cost one check and go nowhere.
namespace Signposts {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void intervalBegan(const std::string& name) = 0;
    virtual void intervalEnded(const std::string& name, double seconds) = 0;
};

// Installs the process's sink (a profiler bridge, or a test's); nullptr removes it.
void setSink(std::shared_ptr<Sink> sink);
bool isEnabled();

// One interval, ended when the object goes away (on every way out of the operation) or by `end()`.
class Interval {
public:
    explicit Interval(std::string name);
    ~Interval();
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;
    void end();

private:
    std::string name_;
    std::shared_ptr<Sink> sink_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace Signposts
}  // namespace quillmere
