#pragma once

#include "Platform/ModelRuntime/PreparedLinear.hpp"
#include "Sonwright/Convert/NemoArchive.hpp"
#include "Sonwright/Convert/NemoModelConfig.hpp"
#include "Sonwright/Convert/TorchCheckpoint.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace sonwright::convert {

// Turns a NeMo token-and-duration transducer archive (".nemo", as the public Parakeet TDT
// checkpoints are published) into the model folders and vocabulary file of the transducer
// model set (docs/model-format.md):
//
//   "Preprocessor.mlmodelc"   tdt.preprocessor, the checkpoint's filterbank and window
//   "Encoder.mlmodelc"        tdt.encoder, weights float32, prepared as int8 at load
//   "Encoder_v2.mlmodelc"     tdt.encoder, product weights float16 (norms, biases float32), int8 at load
//   "EncoderInt4.mlmodelc"    as Encoder_v2 (the runtime has no narrower stored type or product)
//   "Decoder.mlmodelc"        tdt.decoder
//   "JointDecision.mlmodelc"  tdt.joint without top-K outputs
//   "JointDecisionv3.mlmodelc" tdt.joint with the top 64 tokens
//   "parakeet_vocab.json"     the tokenizer's pieces by id
//
// Opening reads model_config.yaml, the tokenizer and the checkpoint's pickle and checks the
// whole checkpoint against what the networks built from that configuration read: every tensor
// they expect must be there with exactly its shape and a floating-point type, and no other
// tensor of theirs may be (batch-norm counters aside). Nothing is written until every check of
// a conversion has passed, the checksums of the tensors it copies included.
class NemoConverter {
public:
    // ConversionError for an archive that fails any check; std::system_error when it cannot be read.
    static NemoConverter open(const std::filesystem::path& archive);

    const NemoModelConfig& config() const noexcept { return config_; }
    const std::vector<std::string>& vocabulary() const noexcept { return pieces_; }

    // Every output name this converter makes, in the order above.
    static const std::vector<std::string>& outputNames();

    // Writes the named outputs into `folder` (created when missing). They are made in a
    // hidden staging folder inside it and moved into place only once all of them are complete,
    // each replacing what was there: an interrupted or failed conversion leaves no new output,
    // and no output is ever seen half-written. ConversionError(unknownOutput) for a name not
    // listed above; CancellationError when `stop` is requested (checked between tensors).
    void convert(const std::filesystem::path& folder, const std::set<std::string>& names, std::stop_token stop = {});

    // How the encoder folders ask to be prepared at load ("tdt.encoder.weight_precision"). Every
    // encoder variant the application selects runs on int8 products; no value leaves the key out,
    // so each weight runs in the type it is stored in (what the reference comparisons need).
    void setEncoderWeightPrecision(std::optional<quillmere::runtime::WeightPrecision> precision) {
        encoderWeightPrecision_ = precision;
    }

    // How the prediction network's and the joint's folders ask to be prepared at load
    // ("tdt.decoder.weight_precision", "tdt.joint.weight_precision"): int8, so the decode loop
    // costs a small fraction of the encoder; no value leaves the keys out (plain float32 steps).
    void setStepWeightPrecision(std::optional<quillmere::runtime::WeightPrecision> precision) {
        stepWeightPrecision_ = precision;
    }

private:
    NemoConverter(NemoArchive archive, NemoModelConfig config, TorchCheckpoint checkpoint,
                  std::vector<std::string> pieces);

    // The checkpoint's name for a tensor the networks expect (the joint's output layer is
    // index 1 of its sequence when the checkpoint was trained without joint dropout).
    std::string checkpointName(const std::string& expected) const;
    void checkTensors() const;
    void writeNetwork(const std::filesystem::path& modelFolder, const quillmere::runtime::ModelDescription& description,
                      const networks::Metadata& metadata,
                      const std::vector<std::pair<std::string, quillmere::runtime::Shape>>& tensors,
                      bool narrowProducts) const;
    void writeVocabulary(const std::filesystem::path& file) const;

    NemoArchive archive_;
    NemoModelConfig config_;
    TorchCheckpoint checkpoint_;
    std::vector<std::string> pieces_;
    std::optional<quillmere::runtime::WeightPrecision> encoderWeightPrecision_ =
        quillmere::runtime::WeightPrecision::int8;
    std::optional<quillmere::runtime::WeightPrecision> stepWeightPrecision_ = quillmere::runtime::WeightPrecision::int8;
};

}  // namespace sonwright::convert
