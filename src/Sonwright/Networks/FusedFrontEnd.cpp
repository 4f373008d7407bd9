#include "Sonwright/Networks/FusedFrontEnd.hpp"

#include "Sonwright/Networks/FeatureAccess.hpp"

namespace sonwright::networks {

using quillmere::runtime::Bindings;
using quillmere::runtime::FeatureRole;
using quillmere::runtime::ModelDescription;
using quillmere::runtime::RunContext;

ModelDescription fusedFrontEndDescription(const FastConformerConfig& encoder) {
    ModelDescription d;
    d.architecture = kFusedFrontEndArchitecture;
    d.inputs = {{"audio_signal", FeatureRole::input, DataType::float32, {1, -1}},
                {"audio_length", FeatureRole::input, DataType::int32, {1}}};
    d.outputs = encoder.description().outputs;
    return d;
}

FusedFrontEnd::FusedFrontEnd(std::shared_ptr<const MelPreprocessor> preprocessor,
                             std::shared_ptr<const FastConformerEncoder> encoder)
    : preprocessor_(std::move(preprocessor)), encoder_(std::move(encoder)) {}

void FusedFrontEnd::run(RunContext& context, Bindings& bindings) const {
    const Tensor& audio = bindings.input("audio_signal");
    const std::int64_t n = audio.dim(1);
    float* samples = context.workspace.floats(static_cast<std::size_t>(n));
    readFloats(audio, samples);
    const std::int64_t frames = preprocessor_->outputFrames(n);
    float* mel = context.workspace.floats(static_cast<std::size_t>(preprocessor_->config().features * frames));
    const std::int64_t valid =
        preprocessor_->compute(context, samples, n, readInteger(bindings.input("audio_length")), mel, frames);
    encoder_->writeOutputs(bindings, encoder_->compute(context, mel, frames, frames, valid));
}

std::shared_ptr<const quillmere::runtime::Program> buildFusedFrontEnd(const NetworkWeights& weights,
                                                                      const ModelDescription& description) {
    const auto preprocessorConfig = MelPreprocessorConfig::read(weights);
    const auto encoderConfig = FastConformerConfig::read(weights);
    if (encoderConfig.featIn != preprocessorConfig.features) {
        weights.unfit("the encoder takes " + std::to_string(encoderConfig.featIn) +
                      " features, the preprocessor makes " + std::to_string(preprocessorConfig.features));
    }
    expectFeature(weights, description, "audio_signal", FeatureRole::input, DataType::float32, {1, -1});
    expectFeature(weights, description, "audio_length", FeatureRole::input, DataType::int32, {1});
    expectFeature(weights, description, "encoder", FeatureRole::output, DataType::float32,
                  {1, encoderConfig.outputWidth(), -1});
    expectFeature(weights, description, "encoder_length", FeatureRole::output, DataType::int32, {1});
    return std::make_shared<FusedFrontEnd>(makeMelPreprocessor(weights),
                                           std::make_shared<FastConformerEncoder>(encoderConfig, weights));
}

}  // namespace sonwright::networks
