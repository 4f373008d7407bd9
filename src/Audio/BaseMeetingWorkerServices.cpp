#include "Audio/BaseMeetingWorkerServices.hpp"

#include "Utilities/DevLogger.hpp"

#include <mutex>

namespace quillmere {

namespace {

void reportNotBuilt() {
    static std::once_flag once;
    std::call_once(once, [] { Log::audio().warning("BaseMeetingWorker: not built yet"); });
}

}  // namespace

const BaseMeetingWorkerServices& BaseMeetingWorkerServices::meetingWorker() {
    static const BaseMeetingWorkerServices services = [] {
        BaseMeetingWorkerServices s;
        s.walkBleedWords = [](const std::vector<TokenTiming>&, const std::vector<TokenTiming>*, double, const EmitWord&,
                              const ForceKeep&) { reportNotBuilt(); };
        s.coalesceIntervals = [](std::vector<Interval>, double) {
            reportNotBuilt();
            return std::vector<Interval>();
        };
        return s;
    }();
    return services;
}

}  // namespace quillmere
