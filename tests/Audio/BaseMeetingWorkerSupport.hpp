#pragma once

#include "Audio/BaseMeetingWorker.hpp"
#include "Audio/FakeSpeech.hpp"
#include "Audio/LocalVQE/EchoTestSupport.hpp"
#include "Audio/LocalVQEModelLoader.hpp"
#include "Core/MainQueue.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "support/TempDirFixture.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::testing {

// A worker whose hooks record what reached them and can be held at a gate, so a test can stall
// a channel's consumer.
class RecordingWorker : public BaseMeetingWorker {
public:
    using BaseMeetingWorker::BaseMeetingWorker;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PcmBufferRef> mic, system;
    bool micGateOpen = true;
    bool systemGateOpen = true;
    int micWaiting = 0;

    void onMicrophoneAudioBuffer(const PcmBufferRef& buffer) override {
        {
            std::unique_lock lock(mutex);
            ++micWaiting;
            changed.notify_all();
            changed.wait(lock, [&] { return micGateOpen; });
            --micWaiting;
            mic.push_back(buffer);
            changed.notify_all();
        }
        BaseMeetingWorker::onMicrophoneAudioBuffer(buffer);
    }
    void onSystemAudioBuffer(const PcmBufferRef& buffer) override {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return systemGateOpen; });
            system.push_back(buffer);
        }
        BaseMeetingWorker::onSystemAudioBuffer(buffer);
    }
    void holdMic() {
        std::lock_guard lock(mutex);
        micGateOpen = false;
    }
    void releaseMic() {
        std::lock_guard lock(mutex);
        micGateOpen = true;
        changed.notify_all();
    }
    // Waits until the microphone consumer sits at the gate with a buffer.
    bool waitForMicAtGate() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return micWaiting > 0; });
    }
};

// What a test worker reaches outside: no telemetry, a fake models manager, the test's main queue
// and its session folder; the devices and the post-stop diarization are the caller's to set.
inline BaseMeetingWorker::Dependencies testDependencies(MainQueue& main, const std::filesystem::path& sessions) {
    BaseMeetingWorker::Dependencies dependencies;
    dependencies.mainQueue = &main;
    dependencies.modelsManager = std::make_shared<FakeModelsManager>();
    dependencies.signal = [](const std::string&, const TelemetryService::Properties&) {};
    dependencies.sessionParentDirectory = [sessions] { return std::optional(sessions); };
    return dependencies;
}

// Reads a mono WAV file whole.
inline std::vector<float> readWav(const std::filesystem::path& path) {
    auto reader = media::AudioFileReader::open(path);
    std::vector<float> all, block(4096 * 2);
    for (;;) {
        const std::size_t n = reader->read(block.data(), 4096);
        if (n == 0) break;
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return all;
}

// A small echo-cancellation model installed where capture start looks for it.
inline void installTinyEchoModel(const std::filesystem::path& dataDirectory) {
    std::filesystem::create_directories(dataDirectory);
    writeModel(dataDirectory, tinyNetworkShape(3), localvqe::randomTensorFill(5), LocalVQEModelLoader::fileName);
}

}  // namespace quillmere::testing
