#pragma once

#include <functional>

namespace quillmere {

// Runs work on the Qt event loop's thread; the application hands this to the core's main
// queue so that "main thread" means the GUI thread.
class QtMainDispatcher {
public:
    // Queue `work` to run on the GUI thread after the current event has been handled.
    static void post(std::function<void()> work);
    // Queue `work` to run on the GUI thread after `seconds` (never earlier).
    static void postAfter(double seconds, std::function<void()> work);
    // Make the core's main queue post through the Qt event loop.
    static void install();
};

}  // namespace quillmere
