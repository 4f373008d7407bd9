#include "Utilities/Concur.hpp"

#include "Core/MainQueue.hpp"

namespace quillmere {

namespace Concur {

std::string tag(const std::string& label, bool onMainThread) {
    std::string out = "[concur ";
    if (!label.empty()) out += label + " ";
    out += onMainThread ? "main=MAIN]" : "main=BG]";
    return out;
}

std::string tag(const std::string& label) { return tag(label, MainQueue::shared().isCurrent()); }

std::int64_t Counter::next() {
    std::lock_guard lock(mutex_);
    return ++value_;
}

Counter& progressSeq() {
    static Counter* const counter = new Counter();
    return *counter;
}
Counter& importSeq() {
    static Counter* const counter = new Counter();
    return *counter;
}
Counter& autoSelectSeq() {
    static Counter* const counter = new Counter();
    return *counter;
}

}  // namespace Concur

namespace PlatformExceptionCatcher {

bool catchException(const std::function<void()>& block, std::optional<PlatformExceptionError>* error) {
    try {
        block();
        return true;
    } catch (const PlatformException& exception) {
        if (error != nullptr) error->emplace(exception);
        return false;
    }
}

}  // namespace PlatformExceptionCatcher
}  // namespace quillmere
