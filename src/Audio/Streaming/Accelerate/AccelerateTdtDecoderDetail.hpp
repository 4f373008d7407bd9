#pragma once

// Internal to the decoder's source files: the process-wide state and the state of one pass.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmere {

struct AccelerateTdtDecoder::CompiledGraphs {
    std::shared_ptr<const BNNSCompiledGraph> preprocessor;
    std::shared_ptr<const BNNSCompiledGraph> decoder;
    std::shared_ptr<const BNNSCompiledGraph> joint;
};

// The runners and buffers of the joint's stages (see jointStages_). Decisions are kept by frame.
struct AccelerateTdtDecoder::JointStages {
    std::unique_ptr<BNNSGraphRunner> frames, prediction, decide;
    std::vector<runtime::GraphArgument> framesArgs, predictionArgs, decideArgs;
    std::int64_t frameWidth = 0;  // of a projected frame
    std::vector<float> frameProjections, predictionProjection, probabilities;
    std::vector<std::int32_t> tokenIds, durations;
    std::int32_t firstFrame = 0;
    std::int32_t frameCount = 0;
    std::int64_t windowFrames = 0;
};

// The blank run a late token may be stamped back into (window frames; `end` is one past the run).
struct AccelerateTdtDecoder::Anchor {
    std::int64_t start = 0;
    std::int64_t end = 0;
    float floorDb = 0;
    bool silentThroughout = false;
};

// What one decode pass keeps while it runs.
struct AccelerateTdtDecoder::Pass {
    std::int64_t sequenceLength = 0;
    std::int64_t globalFrameOffset = 0;
    std::int64_t sampleCount = 0;

    // Late emissions: the armed run, the previous token's stamp and whether it was corrected.
    std::optional<Anchor> anchor;
    std::optional<std::int64_t> previousEmissionFrame;
    bool corrected = false;
    // The run whose following confidences are being collected (an index into lastBlankRuns_).
    std::optional<std::size_t> collectingRun;

    // Counters of the summary lines.
    std::int64_t blankFrames = 0;
    std::int64_t honored = 0;
    std::int64_t forced = 0;
    std::int64_t legacyFloored = 0;
    std::int64_t multiTokenFrames = 0;
    std::int64_t lateEmissions = 0;
    std::int64_t warmupJointCalls = 0;
    std::int64_t warmupSeen = 0;
    std::int64_t warmupEmitted = 0;
};

namespace decoder_detail {

// Guarded by graphLock: the graphs compiled once per process, the once-per-process joint repair
// and the services it calls.
struct ProcessState {
    std::mutex graphLock;
    std::shared_ptr<const BNNSCompiledGraph> preprocessor;
    std::shared_ptr<const BNNSCompiledGraph> decoder;
    std::shared_ptr<const BNNSCompiledGraph> joint;
    std::shared_ptr<const BNNSCompiledGraph> topKJoint;
    bool jointRepairAttempted = false;
    std::optional<AccelerateTdtDecoder::JointRepairServices> repairServices;
};

ProcessState& processState();
// Serializes every encoder prediction of every decoder in the process.
std::mutex& encoderLock();

}  // namespace decoder_detail
}  // namespace quillmere
