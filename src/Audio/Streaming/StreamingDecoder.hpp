#pragma once

#include "Audio/DigitRunVerbalizer.hpp"
#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/StreamingToken.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sonwright {
struct AsrModels;
}

namespace quillmere {

// What a streaming worker needs of its transducer decoder: one window at a time (prepare, then
// transcribe), then the side results that describe that window. A worker owns one and uses it only
// while it holds its decoder gate, from whichever thread holds the gate. Tests drive workers with
// scripted decoders behind this interface.
class StreamingDecoder {
public:
    using BlankRun = AccelerateTdtDecoder::BlankRun;
    using BlankProbe = AccelerateTdtDecoder::BlankProbe;
    using BlankProbeFrame = AccelerateTdtDecoder::BlankProbeFrame;
    using BlankGapArm = AccelerateTdtDecoder::BlankGapArm;

    virtual ~StreamingDecoder() = default;

    // Copies at most 240,000 samples into the decoder's input and returns the count;
    // AccelerateTdtError::preprocessorFailed "Input too long: ..." for more.
    virtual std::int64_t prepareAudio(std::span<const float> samples) = 0;
    // Decodes the prepared samples; tokens carry frames counted from the first prepared sample.
    // Frames before `decodeStartFrame` are left context, where tokens are emitted only from
    // `warmupEmitFromFrame` on; `teacherTokens` prime the decoder first.
    virtual std::vector<StreamingToken> transcribePrepared(std::int64_t sampleCount, std::int64_t decodeStartFrame,
                                                           bool isLastChunk,
                                                           std::optional<std::int64_t> warmupEmitFromFrame,
                                                           const std::vector<std::int64_t>& teacherTokens) = 0;

    // The side results of the last decode.
    virtual float lastBlankRatio() const = 0;
    virtual std::vector<BlankRun> lastBlankRuns() const = 0;
    virtual std::vector<BlankProbe> lastBlankProbes() const = 0;
    virtual std::vector<StreamingToken> lastColdRecovered() const = 0;
    virtual std::vector<DigitRunVerbalizer::Evidence> lastDigitRunEvidence() const = 0;
    virtual std::vector<DigitRunVerbalizer::JudgedSpan> lastDigitRunsJudged() const = 0;
    // Digit runs judged in earlier windows, in the frames of the decode about to run.
    virtual void setShadowSkip(std::vector<DigitRunVerbalizer::JudgedSpan> spans) = 0;
    // A window served from the window decode cache: its pass results take the place of a decode.
    virtual void restoreCachedPassState(float blankRatio, std::vector<BlankRun> blankRuns,
                                        std::vector<DigitRunVerbalizer::Evidence> evidence) = 0;

    // The runs of the last decode that look like swallowed speech.
    std::vector<BlankRun> lastSuspiciousBlankRuns() const;

    // The production decoder, over the models of the engine's version-3 folder.
    static std::unique_ptr<StreamingDecoder> make(const sonwright::AsrModels& models);
    // The same over a decoder already made (tests make theirs over a folder of their own).
    static std::unique_ptr<StreamingDecoder> over(std::unique_ptr<AccelerateTdtDecoder> decoder);
};

}  // namespace quillmere
