#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Program.hpp"
#include "Sonwright/Networks/DenseWeight.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonwright::networks {

// The FastConformer encoder: depthwise-striding subsampling of the log-mel features, then
// conformer layers (macaron feed-forward halves, relative-position self-attention with per-layer
// position biases, a convolution module with GLU, depthwise convolution, batch normalisation and
// SiLU). Hyper-parameters carry the names of the checkpoint configuration's `encoder` section
// under "tdt.encoder.".
struct FastConformerConfig {
    std::int64_t featIn = 128;
    std::int64_t nLayers = 24;
    std::int64_t dModel = 1024;
    std::int64_t nHeads = 8;
    std::int64_t ffExpansionFactor = 4;
    std::int64_t convKernelSize = 9;
    std::string subsampling = "dw_striding";
    std::int64_t subsamplingFactor = 8;
    std::int64_t subsamplingConvChannels = 256;
    bool causalDownsampling = false;
    bool xscaling = true;
    std::string selfAttentionModel = "rel_pos";
    std::vector<std::int64_t> attContextSize = {-1, -1};
    std::string convNormType = "batch_norm";
    bool useBias = true;
    std::int64_t featOut = -1;  // > 0 and not dModel: an output projection to that width
    // How the layers' weights are prepared ("weight_precision"; absent: each weight keeps the
    // element type it is stored in). The subsampling's convolutions stay float32.
    std::optional<quillmere::runtime::WeightPrecision> weightPrecision;

    std::int64_t ffWidth() const noexcept { return dModel * ffExpansionFactor; }
    std::int64_t outputWidth() const noexcept { return featOut > 0 && featOut != dModel ? featOut : dModel; }
    std::int64_t subsamplingStages() const noexcept;
    // Length after the subsampling's stride-2 stages (frames or frequency bins).
    std::int64_t subsampledLength(std::int64_t length) const noexcept;

    static FastConformerConfig read(const NetworkWeights& weights);
    Metadata metadata() const;
    // Every weight the encoder reads, with its shape, in checkpoint order.
    std::vector<std::pair<std::string, Shape>> tensorShapes() const;
    // "mel" float32 [1, featIn, frames] and "mel_length" int32 [1] in; "encoder" float32
    // [1, outputWidth, encoded frames] and "encoder_length" int32 [1] out.
    quillmere::runtime::ModelDescription description() const;
};

inline constexpr const char* kFastConformerArchitecture = "tdt.encoder";

class FastConformerEncoder final : public quillmere::runtime::Program {
public:
    FastConformerEncoder(const FastConformerConfig& config, const NetworkWeights& weights);
    ~FastConformerEncoder() override;

    const FastConformerConfig& config() const noexcept { return config_; }
    // Encodes mel features laid out band-major (feature m of frame t at mel[m * ldMel + t]) of
    // which `melLength` frames are real. Returns the time-major result [encoded frames,
    // outputWidth] in the context's workspace, and the valid encoded frame count.
    struct Encoded {
        const float* frames = nullptr;
        std::int64_t count = 0, valid = 0;
    };
    Encoded compute(quillmere::runtime::RunContext& context, const float* mel, std::int64_t ldMel, std::int64_t frames,
                    std::int64_t melLength) const;

    // Writes "encoder" and "encoder_length".
    void writeOutputs(quillmere::runtime::Bindings& bindings, const Encoded& encoded) const;

    void run(quillmere::runtime::RunContext& context, quillmere::runtime::Bindings& bindings) const override;

private:
    struct Layer;
    struct Subsampling;
    void subsample(quillmere::runtime::RunContext& context, const float* mel, std::int64_t ldMel, std::int64_t frames,
                   std::int64_t melLength, float* out) const;
    // Every layer's projected relative-position encodings for T frames, [layers][2T-1][d]. They
    // depend on the frame count alone, and nearly every window has the same one, so the last
    // two counts' are kept.
    std::shared_ptr<const std::vector<float>> projectedPositions(const quillmere::runtime::Compute& compute,
                                                                 std::int64_t T) const;

    FastConformerConfig config_;
    std::unique_ptr<const Subsampling> subsampling_;
    std::vector<Layer> layers_;
    std::optional<DenseWeight> outProjection_;
    mutable std::mutex positionsMutex_;
    mutable std::vector<std::pair<std::int64_t, std::shared_ptr<const std::vector<float>>>> positions_;
};

std::shared_ptr<const quillmere::runtime::Program>
buildFastConformerEncoder(const NetworkWeights& weights, const quillmere::runtime::ModelDescription& description);

}  // namespace sonwright::networks
