#pragma once

#include "Audio/LocalVQE/LocalVQEBridge.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace quillmere::testing {

// A bridge without a model: each hop's output is whatever `model` makes of the pair (the
// microphone hop unchanged by default), and every pair it was given is kept.
class ScriptedBridge : public LocalVQEBridge {
public:
    struct Shared {
        std::int32_t hop = 256;
        std::int32_t rate = 16000;
        bool gateAccepted = true;
        // Returns false to fail the hop.
        std::function<bool(const float* mic, const float* ref, float* out, std::int32_t hop)> model;
        std::vector<float> mics, refs;  // every hop pair, concatenated
        int resets = 0;
        std::vector<std::pair<bool, float>> gateCalls;
    };

    explicit ScriptedBridge(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::int32_t hopLength() const override { return shared_->hop; }
    std::int32_t sampleRate() const override { return shared_->rate; }
    bool processFrameMic(const float* mic, const float* ref, std::int32_t hop, float* out) override {
        shared_->mics.insert(shared_->mics.end(), mic, mic + hop);
        shared_->refs.insert(shared_->refs.end(), ref, ref + hop);
        if (shared_->model) return shared_->model(mic, ref, out, hop);
        std::copy(mic, mic + hop, out);
        return true;
    }
    bool processBatchMic(const float*, const float*, std::int32_t, float*) override { return false; }
    void reset() override { shared_->resets += 1; }
    bool setNoiseGateEnabled(bool enabled, float threshold) override {
        shared_->gateCalls.emplace_back(enabled, threshold);
        return shared_->gateAccepted;
    }
    std::string lastError() const override { return "scripted failure"; }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere::testing
