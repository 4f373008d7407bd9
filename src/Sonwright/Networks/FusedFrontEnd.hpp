#pragma once

#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"

#include <memory>

namespace sonwright::networks {

// A front end with the encoder compiled in, for model sets that ship no separate encoder:
// "audio_signal" float32 [1, n] and "audio_length" int32 [1] in, "encoder" float32
// [1, width, frames] and "encoder_length" int32 [1] out. One weight file carries the
// preprocessor's and the encoder's hyper-parameters and tensors under their own names.
inline constexpr const char* kFusedFrontEndArchitecture = "tdt.preprocessor_encoder";

quillmere::runtime::ModelDescription fusedFrontEndDescription(const FastConformerConfig& encoder);

class FusedFrontEnd final : public quillmere::runtime::Program {
public:
    FusedFrontEnd(std::shared_ptr<const MelPreprocessor> preprocessor,
                  std::shared_ptr<const FastConformerEncoder> encoder);
    void run(quillmere::runtime::RunContext& context, quillmere::runtime::Bindings& bindings) const override;
    std::size_t workspaceHint() const override { return preprocessor_->workspaceHint(); }

private:
    std::shared_ptr<const MelPreprocessor> preprocessor_;
    std::shared_ptr<const FastConformerEncoder> encoder_;
};

std::shared_ptr<const quillmere::runtime::Program>
buildFusedFrontEnd(const NetworkWeights& weights, const quillmere::runtime::ModelDescription& description);

}  // namespace sonwright::networks
