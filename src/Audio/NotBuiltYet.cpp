#include "Audio/NotBuiltYet.hpp"

#include "Utilities/DevLogger.hpp"

#include <mutex>
#include <set>

namespace quillmere {

void reportNotBuiltYet(const std::string& name) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(name).second) return;
    }
    Log::audio().notice(name + ": not built yet");
}

}  // namespace quillmere
