#pragma once

#include "Audio/EnvironmentSnapshot.hpp"
#include "Audio/HFLFRatio.hpp"
#include "Audio/MicDeviceSwitchEvent.hpp"
#include "Audio/RefBypassConfig.hpp"
#include "Audio/RefRealignConfig.hpp"
#include "Audio/RefSpliceDetector.hpp"
#include "Audio/ReferenceBleedSuppressor.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere {

class LocalVQEBridge;

// How the canceller reacts to a microphone device switch.
enum class MicDeviceSwitchArm { none, rearm, reset, resync, resyncSkew, resyncSkewBridge };
const char* rawValue(MicDeviceSwitchArm arm);
std::optional<MicDeviceSwitchArm> micDeviceSwitchArmFromRaw(const std::string& raw);

// The live echo canceller of one recording. The microphone stream and the system-audio stream
// (the echo reference) are queued, cut into hops of the model, paired so that each microphone
// hop meets the reference that holds its echo (pre-delay, skew, drift, splice realignment and
// device switches), run through the model, the reference bypass and the bleed stage, and handed
// out in microphone order through `onCleaned`.
//
// Not thread-safe: one caller at a time (the meeting worker's serial queue). `onCleaned` runs
// synchronously inside feedMic, feedSystem and flush, once per call that emitted anything.
class LocalVQEProcessor {
public:
    using CleanedCallback = std::function<void(std::span<const float> cleaned)>;

    struct EchoLag {
        std::int64_t lag = 0;  // samples; positive: the microphone's echo comes after the paired reference
        float corr = 0.0f;
        bool saturated = false;
        bool operator==(const EchoLag&) const = default;
    };

    // What the canceller knows about itself (read by test modes after flush()).
    struct Diagnostics {
        std::int64_t processedHops = 0;
        std::int64_t netRawSkew = 0;
        std::int64_t maxAbsRawSkew = 0;
        std::int64_t worstEchoLag = 0;
        std::optional<EchoLag> lastEcho;
        bool anyDriftDropFired = false;
        std::int64_t driftDropTotal = 0;
        std::int64_t cumUnderruns = 0;
        std::int64_t cumRefActiveHops = 0;
        std::vector<std::int64_t> erleHist;
        std::int64_t cumBypassHops = 0;
        std::int64_t realignFires = 0;
        bool realignGaveUp = false;
        std::int64_t refHoldSamples = 0;
        std::int64_t refRingSamples = 0;
        std::int64_t skewBaselineSamples = 0;
        std::int64_t effectiveSkewSamples = 0;
        std::int64_t micDeviceSwitches = 0;
        std::int64_t lastSwitchMeasuredExcessSamples = 0;
        std::int64_t lastSwitchDroppedRefSamples = 0;
        std::int64_t spliceDetectorGeneration = 0;
        std::int64_t gapSkewOffsetSamples = 0;
        std::int64_t switchSkipPendingSamples = 0;
        bool switchSkewOffsetApplied = false;
    };

    // Reference backlog kept beyond the standing hold and a pending skip (600 ms).
    static constexpr std::int64_t targetBacklog = 9600;
    // Microphone backlog from which hops run without reference (1 s).
    static constexpr std::int64_t micAccumCap = 16000;
    // Effective skew below minus this drops microphone samples (500 ms).
    static constexpr std::int64_t driftDropThreshold = 8000;
    static constexpr std::int64_t statsWindowHops = 250;

    // Null when the model cannot be loaded or reports a hop of 0 or less (logged). No
    // `refBypass`: no bypass gate. The construction settings come from `environment`.
    static std::unique_ptr<LocalVQEProcessor>
    create(const std::string& modelPath, const std::string& workerName, std::int32_t threads,
           std::optional<RefBypassConfig> refBypass, CleanedCallback onCleaned,
           const EnvironmentSnapshot& environment = EnvironmentSnapshot::ofProcess());
    // The same over a bridge the caller made.
    static std::unique_ptr<LocalVQEProcessor>
    create(std::unique_ptr<LocalVQEBridge> bridge, const std::string& workerName, std::int32_t threads,
           std::optional<RefBypassConfig> refBypass, CleanedCallback onCleaned,
           const EnvironmentSnapshot& environment = EnvironmentSnapshot::ofProcess());
    ~LocalVQEProcessor();
    LocalVQEProcessor(const LocalVQEProcessor&) = delete;
    LocalVQEProcessor& operator=(const LocalVQEProcessor&) = delete;

    // QUILLMERE_LOCALVQE_THREADS when it parses and lies in 1...32, else 1.
    static std::int32_t threadsFromEnv(const EnvironmentSnapshot& environment);

    void feedMic(std::span<const float> samples);
    void feedSystem(std::span<const float> samples);
    // Emits what can still be processed, once.
    void flush();
    // Back to the just-constructed stream state (the settings and device-switch counters stay).
    void reset();
    void noteMicDeviceSwitch(const MicDeviceSwitchEvent& event);
    Diagnostics diagnostics() const;

    static std::string formatErleHist(std::span<const std::int64_t> hist);

    std::int64_t hop() const { return hop_; }
    std::int64_t micDelaySamples() const { return micDelaySamples_; }
    MicDeviceSwitchArm micDeviceSwitchArm() const { return micDeviceSwitchArm_; }
    const std::optional<BypassGate>& bypassGate() const { return bypassGate_; }
    const std::optional<ReferenceBleedSuppressor>& bleedSuppressor() const { return bleedSuppressor_; }
    const std::optional<RefRealignConfig>& realignConfig() const { return realignCfg_; }
    const std::optional<RefSpliceDetector>& realignDetector() const { return realignDetector_; }
    std::int64_t micQueued() const { return static_cast<std::int64_t>(micAccum_.count()); }
    std::int64_t refQueued() const { return static_cast<std::int64_t>(refRing_.count()); }
    bool xcorrEnabled() const { return xcorrEnabled_; }
    std::int64_t xcorrWindow() const { return xcorrWindow_; }
    std::int64_t xcorrStride() const { return xcorrStride_; }
    std::int64_t captureCap() const { return captureCap_; }
    std::int64_t skewBaseline() const { return skewBaseline_; }
    std::int64_t refPauseRemaining() const { return refPauseRemaining_; }
    std::int64_t refSkipRemaining() const { return refSkipRemaining_; }
    std::int64_t winUnderruns() const { return winUnderruns_; }
    std::int64_t winPassthroughs() const { return winPassthroughs_; }
    std::int64_t trimsSinceLog() const { return trimsSinceLog_; }
    std::int64_t trimSamplesSinceLog() const { return trimSamplesSinceLog_; }
    std::int32_t degradedWindowRun() const { return degradedWindowRun_; }

    // The steps below belong to the pairing loop; they are public so that their rules can be
    // checked one by one.
    void noteSkewBaseline(std::int64_t skew);
    std::int64_t dropStaleReference(std::int64_t excess, std::int64_t skewNow);
    void applyPendingRefSkip();
    void runRealignEvaluation();
    std::optional<EchoLag> estimateEchoLag();
    // Acts on a confirmed realignment of `jumpHops` (positive: the echo now comes later).
    void applyRealignJump(std::int32_t jumpHops);
    void setDegradedWindowRun(std::int32_t run) { degradedWindowRun_ = run; }

private:
    // Samples appended at the back and consumed from the front by index; the consumed prefix is
    // removed only once it passes 4096 samples and half the buffer.
    struct FloatDeque {
        std::vector<float> buffer;
        std::size_t head = 0;
        std::size_t count() const { return buffer.size() - head; }
        const float* front() const { return buffer.data() + head; }
        void append(std::span<const float> samples) { buffer.insert(buffer.end(), samples.begin(), samples.end()); }
        void appendZeros(std::size_t n) { buffer.insert(buffer.end(), n, 0.0f); }
        void removeFirst(std::size_t n);
        void clear() {
            buffer.clear();
            head = 0;
        }
    };

    LocalVQEProcessor() = default;
    static std::unique_ptr<LocalVQEProcessor> build(std::unique_ptr<LocalVQEBridge> bridge,
                                                    const std::string& workerName, std::int32_t threads,
                                                    std::optional<RefBypassConfig> refBypass, CleanedCallback onCleaned,
                                                    const EnvironmentSnapshot& environment,
                                                    std::chrono::steady_clock::time_point started);
    void configure(const EnvironmentSnapshot& environment, const std::optional<RefBypassConfig>& bypass);
    void drainPairs();
    bool runBridgeHop();
    std::int64_t driftDropSkew() const;
    std::int64_t currentSkew() const;
    void captureForEchoLag();
    void feedSpliceDetector(double refSq, double micSq);
    void rearmSpliceRealign();
    void completeRealignTransition();
    const float* applyBypass(const float* baseOut, bool underrun, float refDb);
    const float* applyBleedSuppressor(const float* hop, float refDb);
    void accumulateHopStats(const float* outHop, double refSq, double micSq);
    void emitStats();
    void logSummary();
    void logConstruction(double elapsedMs, std::int32_t threads, const std::string& gateText);
    std::string prefix() const;

    std::unique_ptr<LocalVQEBridge> bridge_;
    std::int64_t hop_ = 0;
    std::string workerName_;
    CleanedCallback onCleaned_;
    FloatDeque micAccum_;
    FloatDeque refRing_;
    std::int64_t micDelaySamples_ = 0;
    std::string gateText_;  // the noise gate as the construction line shows it
    std::vector<float> hopMic_, hopRef_, hopOut_, hopBlend_;
    std::vector<float> cleanedBuffer_;
    bool firstHopLogged_ = false, didFlush_ = false, passthroughWarningLogged_ = false;
    std::int64_t processedHops_ = 0;
    std::int64_t winHops_ = 0, winUnderruns_ = 0, winPassthroughs_ = 0;
    std::int64_t micSamplesTotal_ = 0, sysSamplesTotal_ = 0;
    std::int64_t trimsSinceLog_ = 0, trimSamplesSinceLog_ = 0;
    std::int64_t driftDropTotal_ = 0, driftDropsSinceLog_ = 0;
    std::int64_t winRefRingMin_ = std::numeric_limits<std::int64_t>::max(), winRefRingMax_ = 0;
    bool anyDriftDropFired_ = false;

    // Alignment and device switches.
    bool xcorrEnabled_ = false;
    std::int64_t xcorrWindow_ = 4096, xcorrLagMin_ = -8000, xcorrLagMax_ = 12000, xcorrStride_ = 32;
    std::int64_t captureCap_ = 0;
    FloatDeque micCapture_, refCapture_;
    std::int64_t worstEchoLag_ = 0;
    std::optional<EchoLag> lastEcho_;
    std::optional<RefSpliceDetector> realignDetector_;
    std::optional<RefRealignConfig> realignCfg_;
    std::int64_t refPauseRemaining_ = 0, refSkipRemaining_ = 0, refHoldTotal_ = 0;
    std::int64_t realignFires_ = 0;
    bool realignGaveUp_ = false;
    std::int64_t winPauseHops_ = 0;
    MicDeviceSwitchArm micDeviceSwitchArm_ = MicDeviceSwitchArm::resyncSkew;
    std::int64_t micDeviceSwitchCount_ = 0;
    std::int64_t lastSwitchMeasuredExcess_ = 0, lastSwitchDroppedRef_ = 0;
    std::int64_t spliceDetectorGeneration_ = 0;
    std::int64_t gapSkewOffset_ = 0;
    std::int64_t switchSkipPending_ = 0;
    bool switchSkewOffsetEnabled_ = true;
    bool realignTransitionPending_ = false;
    std::int64_t skewBaseline_ = 0;
    bool skewBaselineSeeded_ = false;
    std::vector<float> xcorrMic_, xcorrRef_;

    // Bypass gate and diagnostics.
    float activeRefFloorDb_ = -50.0f;
    double winMicSq_ = 0, winRefSq_ = 0, winOutSq_ = 0;
    std::int64_t prevRawSkew_ = 0, prevMicTotalAtLog_ = 0;
    std::int64_t winRefActiveHops_ = 0;
    std::array<std::int64_t, 8> winErleHist_{};
    double winErleMin_ = std::numeric_limits<double>::max();
    std::int64_t maxAbsRawSkew_ = 0;
    std::int64_t cumUnderruns_ = 0;
    std::int64_t cumRefActiveHops_ = 0;
    std::array<std::int64_t, 8> cumErleHist_{};
    bool summaryLogged_ = false;
    std::optional<BypassGate> bypassGate_;
    std::int64_t winBypassHops_ = 0, cumBypassHops_ = 0;
    std::optional<ReferenceBleedSuppressor> bleedSuppressor_;
    std::unique_ptr<HFLFRatio> bleedSpectral_;
    std::vector<float> bleedWindow_;
    std::vector<float> bleedScratch_;
    float bleedLastGain_ = 1.0f;
    std::int32_t degradedWindowRun_ = 0;
    bool erleCollapseNoticed_ = false;
};

}  // namespace quillmere
