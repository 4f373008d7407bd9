#include "Audio/Streaming/StreamingDecoder.hpp"

#include <stdexcept>

namespace quillmere {

namespace {

class AccelerateStreamingDecoder final : public StreamingDecoder {
public:
    explicit AccelerateStreamingDecoder(std::unique_ptr<AccelerateTdtDecoder> decoder) : owned_(std::move(decoder)) {}

    std::int64_t prepareAudio(std::span<const float> samples) override { return decoder().prepareAudio(samples); }
    std::vector<StreamingToken> transcribePrepared(std::int64_t sampleCount, std::int64_t decodeStartFrame,
                                                   bool isLastChunk, std::optional<std::int64_t> warmupEmitFromFrame,
                                                   const std::vector<std::int64_t>& teacherTokens) override {
        return decoder().transcribePrepared(sampleCount, 0, decodeStartFrame, isLastChunk, warmupEmitFromFrame,
                                            teacherTokens);
    }
    float lastBlankRatio() const override { return decoder().lastBlankRatio(); }
    std::vector<BlankRun> lastBlankRuns() const override { return decoder().lastBlankRuns(); }
    std::vector<BlankProbe> lastBlankProbes() const override { return decoder().lastBlankProbes(); }
    std::vector<StreamingToken> lastColdRecovered() const override { return decoder().lastColdRecovered(); }
    std::vector<DigitRunVerbalizer::Evidence> lastDigitRunEvidence() const override {
        return decoder().lastDigitRunEvidence();
    }
    std::vector<DigitRunVerbalizer::JudgedSpan> lastDigitRunsJudged() const override {
        return decoder().lastDigitRunsJudged();
    }
    void setShadowSkip(std::vector<DigitRunVerbalizer::JudgedSpan> spans) override {
        decoder().setShadowSkip(std::move(spans));
    }
    void restoreCachedPassState(float blankRatio, std::vector<BlankRun> blankRuns,
                                std::vector<DigitRunVerbalizer::Evidence> evidence) override {
        decoder().restoreCachedPassState(blankRatio, std::move(blankRuns), std::move(evidence));
    }

private:
    AccelerateTdtDecoder& decoder() const { return *owned_; }
    std::unique_ptr<AccelerateTdtDecoder> owned_;
};

}  // namespace

std::vector<StreamingDecoder::BlankRun> StreamingDecoder::lastSuspiciousBlankRuns() const {
    std::vector<BlankRun> runs;
    for (auto& run : lastBlankRuns()) {
        if (run.isSuspicious()) runs.push_back(std::move(run));
    }
    return runs;
}

std::unique_ptr<StreamingDecoder> StreamingDecoder::make(const sonwright::AsrModels& models) {
    return over(std::make_unique<AccelerateTdtDecoder>(models));
}

std::unique_ptr<StreamingDecoder> StreamingDecoder::over(std::unique_ptr<AccelerateTdtDecoder> decoder) {
    if (!decoder) throw std::invalid_argument("StreamingDecoder needs a decoder");
    return std::make_unique<AccelerateStreamingDecoder>(std::move(decoder));
}

}  // namespace quillmere
