#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Shared/ANEMemoryUtils.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/AudioConverter.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/VAD/VadConfig.hpp"
#include "Sonwright/VAD/VadError.hpp"
#include "Sonwright/VAD/VadSegment.hpp"
#include "Sonwright/VAD/VadState.hpp"
#include "Sonwright/VAD/VadStream.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {

// The engine's neural voice-activity detector: one Silero-family model run on chunks of 4096
// samples at 16 kHz (256 ms), the recurrent state and the last 64 samples carried by the
// caller from chunk to chunk. Its operations run one at a time (an actor); callers that want
// parallel chunks use separate managers.
class VadManager {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t chunkSize = 4096;

    // Loads the model from the models folder under the given base (default: the user's data
    // folder / "Sonwright"), downloading it when missing, with the hub's cache recovery.
    explicit VadManager(VadConfig config, ProgressHandler progressHandler = nullptr);
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               ProgressHandler progressHandler = nullptr);
    // Uses a loaded model.
    VadManager(VadConfig config, std::shared_ptr<const quillmere::runtime::Model> vadModel);

    bool isAvailable() const;
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    // One chunk, normalised to 4096 samples (cut, or extended with its last sample; zeros when
    // empty), with the given state (initial when none).
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096-sample chunk, each fed the previous result's state.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    std::vector<VadResult> process(std::span<const float> samples) { return processAudioSamples(samples); }
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const PcmBuffer& buffer);

    // Streaming: speech start and end events with hysteresis, a silence hangover and padding.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds = false,
                                          int timeResolution = 1);
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }

    // Batch segmentation of a whole recording into speech regions.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config);

    struct SampleRange {
        std::int64_t start = 0;
        std::int64_t end = 0;  // exclusive
        bool operator==(const SampleRange&) const = default;
    };
    struct CandidateSilence {
        std::int64_t start = 0;
        std::int64_t duration = 0;
        float minProbability = 1.0f;
    };
    // The region rules over chunk probabilities (exposed for tests of the rules alone).
    static std::vector<SampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                             std::int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);

private:
    void loadUnifiedModel(const std::optional<std::filesystem::path>& directory,
                          const ProgressHandler& progressHandler);
    static std::filesystem::path getDefaultBaseDirectory();
    VadResult processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState);
    struct ModelAnswer {
        float probability;
        std::vector<float> hidden, cell;
    };
    ModelAnswer processUnifiedModel(std::span<const float> chunk, const VadState& state);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<const quillmere::runtime::Model> vadModel_;
    mutable std::mutex mutex_;
};

}  // namespace sonwright
