#include "Transcription/ModelsManagerAudioPort.hpp"

#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Audio/Streaming/StreamingAsrWorker.hpp"
#include "Sonwright/VAD/VadManager.hpp"
#include "Transcription/ModelsManager.hpp"

namespace quillmere {

namespace {

// The engine's detector behind the audio side's interface: one probability per 4,096-sample chunk.
class EngineVad final : public VadManager {
public:
    explicit EngineVad(std::shared_ptr<sonwright::VadManager> engine) : engine_(std::move(engine)) {}

    std::vector<float> process(const std::vector<float>& samples) override {
        std::vector<float> probabilities;
        for (const auto& result : engine_->processAudioSamples(samples)) probabilities.push_back(result.probability);
        return probabilities;
    }

private:
    std::shared_ptr<sonwright::VadManager> engine_;
};

}  // namespace

std::shared_ptr<StreamingAsrWorkerPort> ModelsManagerAudioPort::createStreamingAsrWorker(sonwright::AudioSource source,
                                                                                         bool deferDecodeOnFeed) {
    return manager_.createStreamingAsrWorker(source, deferDecodeOnFeed);
}

std::shared_ptr<VadManager> ModelsManagerAudioPort::getVadManager() {
    return std::make_shared<EngineVad>(manager_.getVadManager());
}

OfflineDiarizerModelPair ModelsManagerAudioPort::makeFreshOfflineDiarizerModelPair(const std::stop_token& stop) {
    return manager_.makeFreshOfflineDiarizerModelPair(stop);
}

void installModelsManagerPort() {
    ModelsManagerPort::installShared(std::make_shared<ModelsManagerAudioPort>(ModelsManager::shared()));
    // Word assembly stays what is installed (media import's).
    VoicedHoleServices services = VoicedHoleServices::current();
    services.createStreamingAsrWorker = [](sonwright::AudioSource source) {
        return StreamingAsrWorker::asRedecodeWorker(ModelsManager::shared().createStreamingAsrWorker(source, false));
    };
    services.sharedVocabulary = []() -> std::optional<MergeVocabulary> {
        try {
            return ModelsManager::shared().getSharedVocabulary()->table();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    VoicedHoleServices::install(std::move(services));
}

}  // namespace quillmere
