#pragma once

#include <string_view>

namespace quillmere::ApplicationEvents {

// Posted on the default notification centre, on the main thread, each time the application
// becomes the active one (one of its windows takes focus).
inline constexpr std::string_view didBecomeActive = "NSApplicationDidBecomeActiveNotification";

}  // namespace quillmere::ApplicationEvents
