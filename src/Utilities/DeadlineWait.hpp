#pragma once

#include "Core/Clock.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillmere {

// Waits on a condition variable until `ready()` holds, the deadline on `clock` passes or `stop`
// is requested, whichever comes first. Works with a manual clock too: its moves wake the wait.
// The lock must be held on entry and is held on return. Returns what ended the wait.
enum class WaitEnd { ready, deadline, stopped };
WaitEnd waitWithDeadline(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Clock& clock,
                         std::optional<Clock::TimePoint> deadline, const std::stop_token& stop,
                         const std::function<bool()>& ready);

}  // namespace quillmere
