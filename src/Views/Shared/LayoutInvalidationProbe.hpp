#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// Counts how often one hosting view is marked as needing layout and samples where those
// requests come from (at most two call stacks per window, the expensive part). Once per window
// of at least 5 seconds it writes a summary line and one line per sampled call-stack signature
// on the "ui" logger. Main thread only; the view calls `record` only while `isActive()`.
class LayoutInvalidationProbe {
public:
    using Clock = std::function<double()>;                           // seconds, monotonic
    using StackCapture = std::function<std::vector<std::string>()>;  // innermost frame first

    static constexpr std::int64_t maxSampledPerWindow = 2;
    static constexpr std::size_t signatureDepth = 5;

    // Without a capture, the current thread's own call stack is taken.
    explicit LayoutInvalidationProbe(std::string label, Clock clock = {}, StackCapture capture = {});

    // The view went from not needing layout to needing it.
    void record();

    // Up to `keep` frames after the probe's own, condensed and joined with " ← ".
    static std::string signature(const std::vector<std::string>& callStack, std::size_t keep);
    // "<frame> <module> <address> <symbol...> + <offset>" → "<module>:<symbol>" ("<module>:?"
    // without a symbol); a line of fewer than four pieces stays as it is.
    static std::string condense(const std::string& line);

    // The current thread's call stack in the form `condense` reads, innermost first, starting
    // `skip` frames above this function's caller.
    static std::vector<std::string> callStackSymbols(int skip = 0);

    static bool isActive();

    const std::string& label() const { return label_; }
    std::int64_t count() const { return count_; }
    std::int64_t sampled() const { return sampled_; }
    // Signature → captures in this window, in the order they were first seen.
    const std::vector<std::pair<std::string, std::int64_t>>& signatures() const { return signatures_; }

private:
    void flush(double elapsed, double now);

    std::string label_;
    Clock clock_;
    StackCapture capture_;
    std::int64_t count_ = 0;
    std::int64_t sampled_ = 0;
    std::vector<std::pair<std::string, std::int64_t>> signatures_;
    double windowStart_ = 0;
};

}  // namespace quillmere
