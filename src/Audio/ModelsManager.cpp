#include "Audio/ModelsManager.hpp"

#include "Audio/NotBuiltYet.hpp"
#include "Models/NotBuiltYetError.hpp"

#include <mutex>

namespace quillmere {

namespace {

class ModelsManagerStandIn final : public ModelsManager {
public:
    std::shared_ptr<StreamingAsrWorkerPort> createStreamingAsrWorker(sonwright::AudioSource, bool) override {
        reportNotBuiltYet("ModelsManager");
        throw NotBuiltYetError("ModelsManager.createStreamingAsrWorker(source:deferDecodeOnFeed:)");
    }
    std::shared_ptr<VadManager> getVadManager() override {
        reportNotBuiltYet("ModelsManager");
        throw NotBuiltYetError("ModelsManager.getVadManager()");
    }
};

std::mutex sharedMutex;
std::shared_ptr<ModelsManager>& sharedManager() {
    static std::shared_ptr<ModelsManager> manager = std::make_shared<ModelsManagerStandIn>();
    return manager;
}

}  // namespace

std::shared_ptr<ModelsManager> ModelsManager::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedManager();
}

void ModelsManager::installShared(std::shared_ptr<ModelsManager> manager) {
    std::lock_guard lock(sharedMutex);
    if (manager) sharedManager() = std::move(manager);
}

}  // namespace quillmere
