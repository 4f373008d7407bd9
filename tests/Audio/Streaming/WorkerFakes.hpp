#pragma once

#include "Audio/Streaming/StreamingAsrWorker.hpp"
#include "Audio/Streaming/StreamingDecoder.hpp"
#include "Audio/Streaming/VoiceActivitySource.hpp"
#include "Core/Clock.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

template <class Pred>
void eventually(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// One decode as the scripted decoder received it.
struct DecodeCall {
    std::vector<float> samples;
    std::int64_t decodeStartFrame = 0;
    bool isLastChunk = false;
    std::optional<std::int64_t> warmupEmitFromFrame;
    std::vector<std::int64_t> teacherTokens;
    std::vector<DigitRunVerbalizer::JudgedSpan> shadowSkip;
};

// What a scripted decode answers: tokens in frames from the first prepared sample, and the side
// results the decoder would leave.
struct DecodeAnswer {
    std::vector<StreamingToken> tokens;
    float blankRatio = 0;
    std::vector<StreamingDecoder::BlankRun> blankRuns;
    std::vector<StreamingDecoder::BlankProbe> probes;
    std::vector<StreamingToken> coldRecovered;
    std::vector<DigitRunVerbalizer::Evidence> evidence;
    std::vector<DigitRunVerbalizer::JudgedSpan> judged;
    bool fails = false;  // throws a decoder error
    bool hold = false;   // does not return until the test releases it
};

// The state behind a scripted decoder, kept by the test after the worker took the decoder.
struct DecoderScript {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<DecodeAnswer(const DecodeCall&)> answer = [](const DecodeCall&) { return DecodeAnswer{}; };
    std::vector<DecodeCall> calls;
    int held = 0;      // decodes now waiting for a release
    int releases = 0;  // releases not yet used

    void setAnswer(std::function<DecodeAnswer(const DecodeCall&)> script) {
        std::lock_guard lock(mutex);
        answer = std::move(script);
    }
    std::vector<DecodeCall> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::size_t callCount() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    void waitHeld(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        ++releases;
        changed.notify_all();
    }
};

class ScriptedDecoder final : public StreamingDecoder {
public:
    explicit ScriptedDecoder(std::shared_ptr<DecoderScript> script) : script_(std::move(script)) {}

    std::int64_t prepareAudio(std::span<const float> samples) override {
        if (samples.size() > 240000) {
            throw AccelerateTdtError::preprocessorFailed("Input too long: " + std::to_string(samples.size()) +
                                                         " samples exceeds 240000 limit (15s)");
        }
        prepared_.assign(samples.begin(), samples.end());
        return static_cast<std::int64_t>(samples.size());
    }
    std::vector<StreamingToken> transcribePrepared(std::int64_t sampleCount, std::int64_t decodeStartFrame,
                                                   bool isLastChunk, std::optional<std::int64_t> warmupEmitFromFrame,
                                                   const std::vector<std::int64_t>& teacherTokens) override {
        DecodeCall call{std::vector<float>(prepared_.begin(), prepared_.begin() + sampleCount),
                        decodeStartFrame,
                        isLastChunk,
                        warmupEmitFromFrame,
                        teacherTokens,
                        shadowSkip_};
        std::function<DecodeAnswer(const DecodeCall&)> answer;
        {
            std::lock_guard lock(script_->mutex);
            answer = script_->answer;
        }
        DecodeAnswer a = answer(call);
        {
            std::unique_lock lock(script_->mutex);
            script_->calls.push_back(call);
            script_->changed.notify_all();
            if (a.hold) {
                ++script_->held;
                script_->changed.notify_all();
                script_->changed.wait(lock, [&] { return script_->releases > 0; });
                --script_->releases;
                --script_->held;
            }
        }
        last_ = a;
        if (a.fails) throw AccelerateTdtError::decoderFailed("scripted failure");
        return a.tokens;
    }
    float lastBlankRatio() const override { return last_.blankRatio; }
    std::vector<BlankRun> lastBlankRuns() const override { return last_.blankRuns; }
    std::vector<BlankProbe> lastBlankProbes() const override { return last_.probes; }
    std::vector<StreamingToken> lastColdRecovered() const override { return last_.coldRecovered; }
    std::vector<DigitRunVerbalizer::Evidence> lastDigitRunEvidence() const override { return last_.evidence; }
    std::vector<DigitRunVerbalizer::JudgedSpan> lastDigitRunsJudged() const override { return last_.judged; }
    void setShadowSkip(std::vector<DigitRunVerbalizer::JudgedSpan> spans) override { shadowSkip_ = std::move(spans); }
    void restoreCachedPassState(float blankRatio, std::vector<BlankRun> blankRuns,
                                std::vector<DigitRunVerbalizer::Evidence> evidence) override {
        last_ = DecodeAnswer{};
        last_.blankRatio = blankRatio;
        last_.blankRuns = std::move(blankRuns);
        last_.evidence = std::move(evidence);
    }

private:
    std::shared_ptr<DecoderScript> script_;
    std::vector<float> prepared_;
    DecodeAnswer last_;
    std::vector<DigitRunVerbalizer::JudgedSpan> shadowSkip_;
};

// A voice-activity detector with scripted probabilities, by the index of the chunk it is asked about
// (counted over its life); `triggered` follows the probability at 0.5. Chunks can be made to fail.
class ScriptedVad final : public VoiceActivitySource {
public:
    std::function<float(std::int64_t chunk)> probability = [](std::int64_t) { return 0.0F; };
    std::set<std::int64_t> failing;
    // Called before each answer, outside the lock (a test may block here).
    std::function<void(std::int64_t chunk)> beforeAnswer;

    sonwright::VadStreamResult processStreamingChunk(std::span<const float> chunk,
                                                     const sonwright::VadStreamState& state) override {
        std::function<float(std::int64_t)> script;
        std::int64_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = calls_++;
            script = probability;
        }
        if (beforeAnswer) beforeAnswer(index);
        {
            std::lock_guard lock(mutex_);
            if (failing.count(index)) throw std::runtime_error("scripted VAD failure");
        }
        sonwright::VadStreamResult result;
        result.state = state;
        result.state.processedSamples += static_cast<std::int64_t>(chunk.size());
        result.probability = script(index);
        result.state.triggered = result.probability >= 0.5F;
        return result;
    }
    std::int64_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void setProbability(std::function<float(std::int64_t)> script) {
        std::lock_guard lock(mutex_);
        probability = std::move(script);
    }

private:
    mutable std::mutex mutex_;
    std::int64_t calls_ = 0;
};

// A small vocabulary: word-start pieces begin with "▁".
inline std::shared_ptr<const SharedVocabulary> testVocabulary() {
    static const auto vocabulary = std::make_shared<const SharedVocabulary>(sonwright::Vocabulary{
        {1, "\u2581hello"},
        {2, "\u2581world"},
        {3, "\u2581the"},
        {4, "\u2581cat"},
        {5, "s"},
        {6, "."},
        {7, "\u2581we"},
        {8, "\u2581went"},
        {9, "\u2581home"},
        {10, ","},
        {11, "\u2581in"},
        {12, "\u2581hat"},
        {13, "\u2581a"},
        {14, "\u2581see"},
        {15, "\u2581you"},
        {16, "\u2581there"},
        {17, "\u2581tomorrow"},
        {18, "ing"},
        {19, "\u2581meet"},
        {20, "?"},
        {21, "\u2581and"},
        {22, "\u2581then"},
        {23, "\u2581hi"},
        {24, "\u2581bye"},
        {25, "\u2581ok"},
        {26, "\u2581,"},
    });
    return vocabulary;
}

inline StreamingToken tok(std::int64_t id, std::int64_t frame, float confidence = 0.9F) {
    return {id, frame, confidence, std::nullopt};
}

// Samples whose value gives their own position (i × 1e-6), so a decode tells where it started.
inline std::vector<float> ramp(std::int64_t from, std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] = static_cast<float>((from + i) * 1e-6);
    return samples;
}
inline std::int64_t rampStart(const std::vector<float>& samples) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(samples.front()) * 1e6));
}

// A 440 Hz tone of the given RMS level in dBFS.
inline std::vector<float> tone(std::int64_t count, double levelDb) {
    const double amplitude = std::pow(10.0, levelDb / 20.0) * std::sqrt(2.0);
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] = static_cast<float>(amplitude * std::sin(2 * M_PI * 440.0 * i / 16000.0));
    return samples;
}

struct WorkerRig {
    std::shared_ptr<DecoderScript> decoder = std::make_shared<DecoderScript>();
    std::shared_ptr<ScriptedVad> vad = std::make_shared<ScriptedVad>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    std::shared_ptr<StreamingAsrWorker> make(sonwright::AudioSource source = sonwright::AudioSource::microphone,
                                             bool deferDecodeOnFeed = false, bool withVad = true) {
        StreamingAsrWorker::Parts parts;
        parts.decoder = std::make_unique<ScriptedDecoder>(decoder);
        parts.vocabulary = testVocabulary();
        parts.source = source;
        if (withVad) parts.vad = vad;
        parts.deferDecodeOnFeed = deferDecodeOnFeed;
        parts.clock = clock;
        return StreamingAsrWorker::make(std::move(parts));
    }
};

}  // namespace quillmere::testing
