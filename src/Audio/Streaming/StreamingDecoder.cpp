#include "Audio/Streaming/StreamingDecoder.hpp"

namespace quillmere {

namespace {

class AccelerateStreamingDecoder final : public StreamingDecoder {
public:
    explicit AccelerateStreamingDecoder(const sonwright::AsrModels& models) : decoder_(models) {}

    std::int64_t prepareAudio(std::span<const float> samples) override { return decoder_.prepareAudio(samples); }
    std::vector<StreamingToken> transcribePrepared(std::int64_t sampleCount, std::int64_t decodeStartFrame,
                                                   bool isLastChunk, std::optional<std::int64_t> warmupEmitFromFrame,
                                                   const std::vector<std::int64_t>& teacherTokens) override {
        return decoder_.transcribePrepared(sampleCount, 0, decodeStartFrame, isLastChunk, warmupEmitFromFrame,
                                           teacherTokens);
    }
    float lastBlankRatio() const override { return decoder_.lastBlankRatio(); }
    std::vector<BlankRun> lastBlankRuns() const override { return decoder_.lastBlankRuns(); }
    std::vector<BlankProbe> lastBlankProbes() const override { return decoder_.lastBlankProbes(); }
    std::vector<StreamingToken> lastColdRecovered() const override { return decoder_.lastColdRecovered(); }
    std::vector<DigitRunVerbalizer::Evidence> lastDigitRunEvidence() const override {
        return decoder_.lastDigitRunEvidence();
    }
    std::vector<DigitRunVerbalizer::JudgedSpan> lastDigitRunsJudged() const override {
        return decoder_.lastDigitRunsJudged();
    }
    void setShadowSkip(std::vector<DigitRunVerbalizer::JudgedSpan> spans) override {
        decoder_.setShadowSkip(std::move(spans));
    }
    void restoreCachedPassState(float blankRatio, std::vector<BlankRun> blankRuns,
                                std::vector<DigitRunVerbalizer::Evidence> evidence) override {
        decoder_.restoreCachedPassState(blankRatio, std::move(blankRuns), std::move(evidence));
    }

private:
    AccelerateTdtDecoder decoder_;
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
    return std::make_unique<AccelerateStreamingDecoder>(models);
}

}  // namespace quillmere
