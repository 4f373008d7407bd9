#pragma once

#include "Audio/ModelsManagerPort.hpp"

#include <memory>

namespace quillmere {

class ModelsManager;

// The models manager as the audio side below it sees it (ModelsManagerPort): streaming workers
// and the shared voice-activity detector, and fresh diarizer model pairs.
class ModelsManagerAudioPort final : public ModelsManagerPort {
public:
    explicit ModelsManagerAudioPort(ModelsManager& manager) : manager_(manager) {}

    std::shared_ptr<StreamingAsrWorkerPort> createStreamingAsrWorker(sonwright::AudioSource source,
                                                                     bool deferDecodeOnFeed) override;
    std::shared_ptr<VadManager> getVadManager() override;
    OfflineDiarizerModelPair makeFreshOfflineDiarizerModelPair(const std::stop_token& stop) override;

private:
    ModelsManager& manager_;
};

// Makes the process's models manager the one the audio side reaches (at launch), and the maker of
// the fresh workers and the vocabulary of voiced-hole repair.
void installModelsManagerPort();

}  // namespace quillmere
