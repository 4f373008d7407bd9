#include "Audio/ModelsManagerPort.hpp"

#include "Audio/NotBuiltYet.hpp"
#include "Models/NotBuiltYetError.hpp"

#include <mutex>

namespace quillmere {

namespace {

class ModelsManagerStandIn final : public ModelsManagerPort {
public:
    std::shared_ptr<StreamingAsrWorkerPort> createStreamingAsrWorker(sonwright::AudioSource, bool) override {
        reportNotBuiltYet("ModelsManager");
        throw NotBuiltYetError("ModelsManager.createStreamingAsrWorker(source:deferDecodeOnFeed:)");
    }
    std::shared_ptr<VadManager> getVadManager() override {
        reportNotBuiltYet("ModelsManager");
        throw NotBuiltYetError("ModelsManager.getVadManager()");
    }
    OfflineDiarizerModelPair makeFreshOfflineDiarizerModelPair(const std::stop_token&) override {
        reportNotBuiltYet("ModelsManager");
        throw NotBuiltYetError("ModelsManager.makeFreshOfflineDiarizerModelPair()");
    }
};

std::mutex sharedMutex;
std::shared_ptr<ModelsManagerPort>& sharedManager() {
    static std::shared_ptr<ModelsManagerPort> manager = std::make_shared<ModelsManagerStandIn>();
    return manager;
}

}  // namespace

std::shared_ptr<ModelsManagerPort> ModelsManagerPort::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedManager();
}

void ModelsManagerPort::installShared(std::shared_ptr<ModelsManagerPort> manager) {
    std::lock_guard lock(sharedMutex);
    if (manager) sharedManager() = std::move(manager);
}

}  // namespace quillmere
