#pragma once

#include "Audio/StreamingAsrWorkerPort.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerModels.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <memory>
#include <stop_token>
#include <vector>

namespace quillmere {

// The speech engine's voice-activity detector as audio capture uses it.
class VadManager {
public:
    virtual ~VadManager() = default;
    // One speech probability (0 to 1) per consecutive 4,096-sample chunk of 16 kHz samples, the
    // last chunk possibly partial; throws the model's errors.
    virtual std::vector<float> process(const std::vector<float>& samples) = 0;
};

// Two independently loaded diarizer model sets, one per channel of a meeting.
struct OfflineDiarizerModelPair {
    sonwright::OfflineDiarizerModels mic;
    sonwright::OfflineDiarizerModels system;
};

// The process's models manager (Transcription/ModelsManager, above this area) as audio capture
// uses it: streaming workers over the shared recognition models, and the voice-activity
// detector. The launch installs the manager's adapter (installModelsManagerPort); until then
// `shared()` is a stand-in that reports "ModelsManager: not built yet" and fails every call.
class ModelsManagerPort {
public:
    virtual ~ModelsManagerPort() = default;

    static std::shared_ptr<ModelsManagerPort> shared();
    // The models subsystem installs the process's manager once at launch.
    static void installShared(std::shared_ptr<ModelsManagerPort> manager);

    // A new worker with its own decoder over the shared models; throws the load's error.
    virtual std::shared_ptr<StreamingAsrWorkerPort> createStreamingAsrWorker(sonwright::AudioSource source,
                                                                             bool deferDecodeOnFeed) = 0;
    // The shared detector, loaded on first use; throws the load's error.
    virtual std::shared_ptr<VadManager> getVadManager() = 0;
    // Two fresh diarizer model sets loaded side by side; throws the first load's error.
    virtual OfflineDiarizerModelPair makeFreshOfflineDiarizerModelPair(const std::stop_token& stop) = 0;
};

}  // namespace quillmere
