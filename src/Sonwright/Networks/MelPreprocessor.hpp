#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Program.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sonwright::networks {

// The transducer's front end: 16 kHz samples to normalised log-mel features, as the public
// checkpoints' preprocessor computes them at inference (no dither). Hyper-parameters carry the
// names of the checkpoint configuration's `preprocessor` section under "tdt.preprocessor.".
struct MelPreprocessorConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t features = 128;
    std::int64_t nFFT = 512;
    double windowSize = 0.025;   // seconds
    double windowStride = 0.01;  // seconds
    std::string window = "hann";
    double preemph = 0.97;                  // 0: none
    std::string normalize = "per_feature";  // or "NA": none
    std::string logZeroGuardType = "add";   // or "clamp"
    double logZeroGuardValue = 0x1p-24;
    std::int64_t padTo = 0;  // frames rounded up to a multiple of it (0 or 1: none)
    double magPower = 2.0;
    std::int64_t frameSplicing = 1;

    std::int64_t winLength() const;
    std::int64_t hopLength() const;

    static MelPreprocessorConfig read(const NetworkWeights& weights);
    Metadata metadata() const;
    // The filterbank [1, features, nFFT/2+1] and the window [winLength], in checkpoint order.
    std::vector<std::pair<std::string, Shape>> tensorShapes() const;
    // "audio_signal" float32 [1, n] and "audio_length" int32 [1] in; "mel" float32
    // [1, features, frames] and "mel_length" int32 [1] out.
    quillmere::runtime::ModelDescription description() const;
};

inline constexpr const char* kMelPreprocessorArchitecture = "tdt.preprocessor";

class MelPreprocessor final : public quillmere::runtime::Program {
public:
    // window: winLength values; filterbank: features x (nFFT/2+1) values, band-major.
    MelPreprocessor(const MelPreprocessorConfig& config, std::vector<float> window, std::vector<float> filterbank);
    ~MelPreprocessor() override;

    const MelPreprocessorConfig& config() const noexcept { return config_; }
    // Feature frames of n samples, padTo rounding included.
    std::int64_t outputFrames(std::int64_t samples) const noexcept;
    // Features of n dense samples of which `length` are real, band-major into
    // mel[features, outputFrames(n)] with row stride ldMel; returns the valid frame count.
    std::int64_t compute(quillmere::runtime::RunContext& context, const float* samples, std::int64_t n,
                         std::int64_t length, float* mel, std::int64_t ldMel) const;

    void run(quillmere::runtime::RunContext& context, quillmere::runtime::Bindings& bindings) const override;
    std::size_t workspaceHint() const override;

private:
    struct Impl;
    MelPreprocessorConfig config_;
    std::unique_ptr<const Impl> impl_;
};

// The program from its weights; `preprocessor.featurizer.fb` [1, features, nFFT/2+1] and
// `preprocessor.featurizer.window` [winLength] are used when the file carries them, otherwise
// they are made from the hyper-parameters (Slaney mel filterbank, symmetric Hann window).
std::shared_ptr<const MelPreprocessor> makeMelPreprocessor(const NetworkWeights& weights);
// The same after checking the features the model declares.
std::shared_ptr<const quillmere::runtime::Program>
buildMelPreprocessor(const NetworkWeights& weights, const quillmere::runtime::ModelDescription& description);

}  // namespace sonwright::networks
