#pragma once

#include "Audio/ModelsManagerPort.hpp"
#include "Core/Clock.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/AudioInputQueue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class PreferenceStore;

// What the calibrator works with; empty members take the process's own.
struct MicLevelCalibratorDependencies {
    std::shared_ptr<audio::AudioHardware> hardware;
    std::shared_ptr<audio::AudioQueueFactory> queues;
    std::shared_ptr<ModelsManagerPort> models;
    PreferenceStore* defaults = nullptr;
    // The recording's deadline is on this clock, and its polls pause with `pause` (seconds).
    std::shared_ptr<Clock> clock;
    std::function<void(double seconds)> pause;
};

// Measures how loud speech arrives from an input device, suggests a higher input volume when
// it is too quiet, sets it on request, remembers per device the volume that worked
// ("calibratedInputScalars") and raises the device back to it when a recording starts. Keeps no
// state in memory.
class MicLevelCalibrator {
public:
    enum class TransportType { builtIn, usb, bluetooth, bluetoothLE, airPlay, aggregate, virtualDevice, unknown };
    static const char* rawValue(TransportType transport);

    struct Measurement {
        audio::ObjectId deviceID = 0;
        std::string deviceName;
        TransportType transport = TransportType::unknown;
        float peakSpeechDb = 0;
        int speechChunkCount = 0;
        int totalChunkCount = 0;
        std::optional<float> currentVolume;
        std::optional<float> suggestedVolume;

        bool operator==(const Measurement&) const = default;
    };

    struct MeasureResult {
        enum class Kind { measured, captureFailed, noInputDevice, inputMuted, noSignal, noSpeechDetected };
        Kind kind = Kind::noSignal;
        std::optional<Measurement> measurement;  // measured
        audio::Status status = 0;                // captureFailed
    };

    struct AdjustResult {
        enum class Kind { applied, ignored, failed, notSettable };
        Kind kind = Kind::notSettable;
        float readBack = 0;        // applied, ignored
        audio::Status status = 0;  // failed

        bool operator==(const AdjustResult&) const = default;
    };

    struct RestoreOutcome {
        enum class Kind { alreadyCalibrated, keptHigher, restored, fixedGain, noCalibration, unavailable };
        Kind kind = Kind::unavailable;
        float current = 0;  // restored: the volume before
        float stored = 0;   // restored: the read-back after

        bool operator==(const RestoreOutcome&) const = default;
    };

    using Dependencies = MicLevelCalibratorDependencies;

    // The recorded audio of one measurement, shared by the queue's thread and the poller.
    class CaptureHolder {
    public:
        explicit CaptureHolder(std::size_t maxSampleCount);
        void append(const float* samples, std::size_t count);
        // The loudest buffer after the first five (minus infinity before there are six).
        float peakBufferDb() const;
        // Seconds of the newest buffers whose level is at or below `belowDb`.
        double trailingSilenceSeconds(float belowDb, double sampleRate) const;
        std::vector<float> snapshot() const;
        std::size_t sampleCount() const;

    private:
        mutable std::mutex lock_;
        std::vector<float> samples_;
        std::vector<float> bufferRmsDb_;
        std::vector<std::size_t> bufferSampleCounts_;
        const std::size_t maxSampleCount_;
    };

    // Takes up to about 7.5 s. Without a device, the system's default input.
    static MeasureResult measure(std::optional<audio::ObjectId> deviceID, Dependencies dependencies = {});
    static AdjustResult setVolume(float volume, audio::ObjectId device, Dependencies dependencies = {});
    static RestoreOutcome restoreCalibratedLevelIfNeeded(audio::ObjectId device, Dependencies dependencies = {});

    // The volume that would bring the speech peak to -20 dBFS (at most 0.95), when it is more
    // than 0.02 above the current one.
    static std::optional<float> suggestedVolume(float peakDb, std::optional<float> currentVolume);
    static std::optional<float> readInputVolumeScalar(audio::ObjectId device,
                                                      std::optional<std::uint32_t> preferredElement,
                                                      audio::AudioHardware& hardware);
    // One level per complete 4,096-sample chunk.
    static std::vector<float> computeChunkRMSDb(const std::vector<float>& samples);

private:
    struct Resolved;
    struct CaptureOutcome {
        bool ok = false;
        std::vector<float> samples;
        audio::Status status = 0;
    };

    static Resolved resolve(Dependencies dependencies);
    static CaptureOutcome captureSamplesSync(std::optional<audio::ObjectId> device, double maxSeconds,
                                             double minSeconds, double trailingSilenceSeconds,
                                             float trailingSilenceFloorDb, float trailingSilenceMarginDb,
                                             const Resolved& resolved);
    static std::vector<float> vadProbabilities(const std::vector<float>& samples, ModelsManagerPort& models);
    static std::optional<std::uint32_t> settableVolumeElement(audio::ObjectId device, audio::AudioHardware& hardware);
    static bool isInputMuted(audio::ObjectId device, audio::AudioHardware& hardware);
    static TransportType readTransportType(audio::ObjectId device, audio::AudioHardware& hardware);
    static std::optional<std::string> fetchDeviceUID(audio::ObjectId device, audio::AudioHardware& hardware);
    static std::map<std::string, float> readScalarDict(PreferenceStore& defaults);
    static void storeCalibratedScalar(float value, const std::string& uid, PreferenceStore& defaults);
};

}  // namespace quillmere
