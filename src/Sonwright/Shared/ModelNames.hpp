#pragma once

#include "Sonwright/Shared/CanaryPrecision.hpp"
#include "Sonwright/Shared/ParakeetEncoderPrecision.hpp"
#include "Sonwright/Shared/PocketTtsModelPlacement.hpp"
#include "Sonwright/Shared/PocketTtsPrecision.hpp"
#include "Sonwright/Shared/Repo.hpp"
#include "Sonwright/Shared/UnifiedEncoderPrecision.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct SortformerConfig;

// The file and bundle names of every model family, and the names a repository must hold to
// count as complete. A bundle is a compiled model folder "<stem>.mlmodelc"; a name with "/" is
// a path inside the repository's local folder. The fixed sets are built once, on first use.
namespace ModelNames {

// The names a repository (and, for some, a variant) must hold. Never empty.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

// ---- transducer recognition (repositories parakeetV2, parakeetV3, parakeetTdtCtc110m)
namespace ASR {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoder";
inline const std::string joint = "JointDecision";
inline const std::string ctcHead = "CtcHead";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoderFile = "Encoder.mlmodelc";
inline const std::string encoderV2File = "Encoder_v2.mlmodelc";
inline const std::string encoderInt4File = "EncoderInt4.mlmodelc";
inline const std::string decoderFile = "Decoder.mlmodelc";
inline const std::string jointFile = "JointDecision.mlmodelc";
inline const std::string jointV3File = "JointDecisionv3.mlmodelc";
inline const std::string ctcHeadFile = "CtcHead.mlmodelc";
inline const std::string vocabularyFile = "parakeet_vocab.json";
const std::set<std::string>& requiredModels();
// The encoder is part of the preprocessor bundle.
const std::set<std::string>& requiredModelsFused();
std::set<std::string> requiredModelsV3(ParakeetEncoderPrecision precision);
// The same vocabulary file for every repository; no required set holds it.
std::string vocabulary(Repo repo);
}  // namespace ASR

// ---- Japanese transducer (repository parakeetJa)
namespace TDTJa {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoderv2";
inline const std::string joint = "Jointerv2";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoderFile = "Encoder.mlmodelc";
inline const std::string decoderFile = "Decoderv2.mlmodelc";
inline const std::string jointFile = "Jointerv2.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace TDTJa

// ---- voice activity (repository vad)
namespace VAD {
inline const std::string sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline const std::string sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace VAD

// ---- diarization, older segmentation and embedding pair (repository diarizer)
namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation";
inline const std::string embedding = "wespeaker_v2";
inline const std::string segmentationFile = "pyannote_segmentation.mlmodelc";
inline const std::string embeddingFile = "wespeaker_v2.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace Diarizer

// ---- offline diarizer and speaker embeddings (repository diarizer, variant "offline")
namespace OfflineDiarizer {
inline const std::string segmentation = "Segmentation";
inline const std::string fbank = "FBank";
inline const std::string embedding = "Embedding";
inline const std::string pldaRho = "PldaRho";
inline const std::string segmentationFile = "Segmentation.mlmodelc";
inline const std::string segmentationPath = "Segmentation.mlmodelc";
inline const std::string fbankFile = "FBank.mlmodelc";
inline const std::string fbankPath = "FBank.mlmodelc";
inline const std::string embeddingFile = "Embedding.mlmodelc";
inline const std::string embeddingPath = "Embedding.mlmodelc";
inline const std::string pldaRhoFile = "PldaRho.mlmodelc";
inline const std::string pldaRhoPath = "PldaRho.mlmodelc";
inline const std::string pldaParameters = "plda-parameters.json";
const std::set<std::string>& requiredModels();
}  // namespace OfflineDiarizer

// ---- CTC models (repositories parakeetCtc110m, parakeetCtc06b)
namespace CTC {
inline const std::string melSpectrogram = "MelSpectrogram";
inline const std::string audioEncoder = "AudioEncoder";
inline const std::string melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline const std::string audioEncoderPath = "AudioEncoder.mlmodelc";
inline const std::string vocabularyPath = "vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace CTC

// ---- end-of-utterance streaming transducers (repositories parakeetEou160, 320, 1280)
namespace ParakeetEOU {
inline const std::string encoder = "streaming_encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint_decision";
inline const std::string vocab = "vocab.json";
inline const std::string encoderFile = "streaming_encoder.mlmodelc";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string jointFile = "joint_decision.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace ParakeetEOU

// ---- cache-aware streaming transducers (repositories nemotronStreaming2240, 1120, 560)
namespace NemotronStreaming {
inline const std::string preprocessor = "preprocessor";
inline const std::string encoder = "encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint";
inline const std::string tokenizer = "tokenizer.json";
inline const std::string metadata = "metadata.json";
inline const std::string preprocessorFile = "preprocessor.mlmodelc";
inline const std::string encoderFile = "encoder.mlmodelc";
inline const std::string encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string jointFile = "joint.mlmodelc";
inline const std::string decoderJointFile = "decoder_joint.mlmodelc";
// Names the 8-bit encoder in its sub-folder, not "encoder.mlmodelc".
const std::set<std::string>& requiredModels();
}  // namespace NemotronStreaming

// ---- multilingual streaming transducer (repository nemotronMultilingual); its required
// names come from getRequiredModelNames.
namespace NemotronMultilingualStreaming {
inline const std::string preprocessor = "preprocessor";
inline const std::string encoder = "encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint";
inline const std::string preprocessorFile = "preprocessor.mlmodelc";
inline const std::string encoderFile = "encoder.mlmodelc";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string jointFile = "joint.mlmodelc";
inline const std::string preprocessorPackage = "preprocessor.mlpackage";
inline const std::string encoderPackage = "encoder.mlpackage";
inline const std::string decoderPackage = "decoder.mlpackage";
inline const std::string jointPackage = "joint.mlpackage";
inline const std::string tokenizer = "tokenizer.json";
inline const std::string metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

// ---- unified streaming and offline transducer (repository parakeetUnified)
namespace ParakeetUnified {
inline const std::string streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline const std::string streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline const std::string offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline const std::string offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline const std::string decoderFile = "parakeet_unified_decoder.mlmodelc";
inline const std::string jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline const std::string vocab = "vocab.json";
inline const std::string metadata = "metadata.json";
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, const std::string& contextSuffix);
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
// Decoder, joint, vocabulary and metadata, plus an offline encoder for a variant beginning
// with "offline"; the streaming recognizer adds its encoder itself.
std::set<std::string> requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

// ---- encoder-decoder model with a projection stage (repository canary1bV2)
namespace Canary {
inline const std::string preprocessor = "Preprocessor";
inline const std::string projection = "Projection";
inline const std::string encoder = "Encoder";
inline const std::string encoderInt4 = "EncoderInt4";
inline const std::string encoderInt8 = "EncoderInt8";
inline const std::string decoder = "Decoder";
inline const std::string decoderInt4 = "DecoderInt4";
inline const std::string decoderInt8 = "DecoderInt8";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string projectionFile = "Projection.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
std::set<std::string> requiredModels(CanaryPrecision precision);
}  // namespace Canary

// ---- encoder-decoder model with an external key-value cache (repository cohereTranscribeCoreml)
namespace CohereTranscribe {
inline const std::string encoder = "cohere_encoder";
inline const std::string decoderCacheExternal = "cohere_decoder_cache_external";
inline const std::string decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline const std::string vocab = "vocab.json";
inline const std::string encoderCompiledFile = "cohere_encoder.mlmodelc";
inline const std::string decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline const std::string decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
const std::set<std::string>& requiredModels();
const std::set<std::string>& requiredModelsLegacy();
}  // namespace CohereTranscribe

// ---- CIF-based Chinese model (repository paraformerLargeZh)
namespace ParaformerZh {
inline const std::string preprocessor = "ParaformerPreprocessor";
inline const std::string encoder = "ParaformerEncoder";
inline const std::string encoderInt8 = "ParaformerEncoder_int8";
inline const std::string cifAlphas = "ParaformerCifAlphas";
inline const std::string decoder = "ParaformerDecoder";
inline const std::string decoderInt8 = "ParaformerDecoder_int8";
inline const std::string preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline const std::string encoderFile = "ParaformerEncoder.mlmodelc";
inline const std::string encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline const std::string cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline const std::string decoderFile = "ParaformerDecoder.mlmodelc";
inline const std::string decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
// Both precisions; not the vocabulary.
const std::set<std::string>& requiredModels();
}  // namespace ParaformerZh

// ---- SenseVoice small (repository senseVoiceSmall)
namespace SenseVoice {
inline const std::string preprocessor = "SenseVoicePreprocessor";
inline const std::string encoder = "SenseVoiceSmall";
inline const std::string encoderInt8 = "SenseVoiceSmall_int8";
inline const std::string encoderFp32 = "SenseVoiceSmall_fp32";
inline const std::string preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline const std::string encoderFile = "SenseVoiceSmall.mlmodelc";
inline const std::string encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline const std::string encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const std::set<std::string>& requiredModels();
// The preprocessor plus the encoder of "int8" or "fp32"; the plain encoder for anything else.
std::set<std::string> requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

// ---- streaming diarizer with a speaker cache (repository sortformer)
namespace Sortformer {
enum class ModelPrecision { fp16, palettized };
inline constexpr std::array<ModelPrecision, 2> allPrecisions{ModelPrecision::fp16, ModelPrecision::palettized};
// "fp16", "palettized".
std::string rawValue(ModelPrecision precision);
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view rawValue);
// "v3/fp16", "v3/palettized".
std::string subdirectory(ModelPrecision precision);

enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
inline constexpr std::array<Variant, 7> allVariants{
    Variant::fastV2,        Variant::fastV2_1,        Variant::balancedV2,   Variant::balancedV2_1,
    Variant::highContextV2, Variant::highContextV2_1, Variant::efficientV2_1};
std::string name(Variant variant);
// subdirectory + "/" + name + ".mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
SortformerConfig defaultConfiguration(Variant variant);
// Whether a configuration fits the variant's bundle: the same window of frames (chunk plus
// contexts times the subsampling), FIFO and speaker-cache lengths. A window that overflows
// 64 bits fits nothing.
bool isCompatible(Variant variant, const SortformerConfig& config);

inline const std::string modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline const std::string defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline const std::string offlineModelName = "SortformerOffline_v2.1";
// The seven fp16 bundles.
const std::set<std::string>& requiredModels();
std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// Nothing when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);
}  // namespace Sortformer

// ---- end-to-end diarizer, four variants at five step sizes
namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr std::array<Variant, 4> allVariants{Variant::ami, Variant::callhome, Variant::dihard2,
                                                    Variant::dihard3};
// "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3" (also the description).
std::string name(Variant variant);
Repo repo(Variant variant);

enum class StepSize : int { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr std::array<StepSize, 5> allStepSizes{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                                      StepSize::step400ms, StepSize::step500ms};
// 1 to 5; nothing for any other number.
std::optional<StepSize> stepSizeFromRawValue(int rawValue);
// "100ms" ... "500ms".
std::string description(StepSize step);

// name + "_" + step ("ls_eend_ami_100ms").
std::string name(Variant variant, StepSize step);
// step + "/" + name(variant, step) + ".mlmodelc".
std::string fileName(Variant variant, StepSize step);
std::vector<std::string> bundle(Variant variant, StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
const std::vector<std::string>& defaultBundle();
// Every variant at every step size (20 names).
const std::set<std::string>& requiredModels();
}  // namespace LSEEND

// ---- speaker embeddings (repository campPlus)
namespace CampPlus {
inline const std::string preprocessor = "CamPlusPreprocessor";
inline const std::string model = "CamPlusPlus";
inline const std::string preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline const std::string modelFile = "CamPlusPlus.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace CampPlus

// ---- second voice-activity model (repository fsmnVad)
namespace FsmnVad {
inline const std::string preprocessor = "FsmnVadPreprocessor";
inline const std::string scorer = "FsmnVad";
inline const std::string preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline const std::string scorerFile = "FsmnVad.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace FsmnVad

// ---- synthesizer with conditioning, flow and codec stages (repository pocketTts)
namespace PocketTTS {
inline const std::string condStep = "cond_step";
inline const std::string condStepFile = "cond_step.mlmodelc";
inline const std::string condPrefill = "cond_prefill";
inline const std::string condPrefillFile = "cond_prefill.mlmodelc";
inline const std::string condPrefillAne = "cond_prefill_ane";
inline const std::string condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline const std::string flowlmStep = "flowlm_step";
// "flowlm_step.mlmodelc" for fp16 (the default), "flowlm_stepv2.mlmodelc" for int8.
std::string flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);
inline const std::string flowlmStepV2 = "flowlm_stepv2";
inline const std::string flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline const std::string flowlmStepAne = "flowlm_step_ane";
inline const std::string flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline const std::string flowDecoder = "flow_decoder";
inline const std::string flowDecoderFile = "flow_decoder.mlmodelc";
inline const std::string flowDecoderFused = "flow_decoder_fused";
inline const std::string flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline const std::string pocketState = "pocket_state";
inline const std::string pocketStateFile = "pocket_state.mlmodelc";
inline const std::string mimiDecoder = "mimi_decoder";
inline const std::string mimiDecoderFile = "mimi_decoder.mlmodelc";
inline const std::string mimiEncoder = "mimi_encoderv2";
inline const std::string mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline const std::string mimiEncoderV3 = "mimi_encoderv3";
inline const std::string mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
inline const std::string constantsBinDir = "constants_bin";
inline const std::string speakerProjWeightFile = "speaker_proj_weight.bin";
inline const std::string encoderRecoverPinvFile = "encoder_recover_pinv.bin";
// Function names of the stateful multi-function bundle.
namespace StateFunction {
inline const std::string writeState = "write_state";
inline const std::string prefill = "prefill";
inline const std::string generate = "generate";
}  // namespace StateFunction
const std::set<std::string>& requiredModels();
std::set<std::string> requiredModels(PocketTtsPrecision precision,
                                     PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);
}  // namespace PocketTTS

// ---- synthesizer with a diffusion sampler and length buckets (repository styletts2)
namespace StyleTTS2 {
inline const std::string textEncoder = "text_encoder_fp16";
inline const std::string textEncoderFile = "text_encoder_fp16.mlmodelc";
inline const std::string bert = "bert_fp16";
inline const std::string bertFile = "bert_fp16.mlmodelc";
inline const std::string refEncoder = "ref_encoder_fp16";
inline const std::string refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline const std::string fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline const std::string fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline const std::string durationPredictor = "duration_predictor_fp16";
inline const std::string durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline const std::string fusedF0nHarSource = "fused_f0n_har_source";
inline const std::string fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline const std::string decoderPre = "decoder_pre_fp16";
inline const std::string decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline const std::string decoderUpsample = "decoder_upsample_fp16";
inline const std::string decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
inline const std::string bertT64File = "bert_fp16_t64.mlmodelc";
inline const std::string bertT128File = "bert_fp16_t128.mlmodelc";
inline const std::string bertT256File = "bert_fp16_t256.mlmodelc";
inline const std::string fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline const std::string fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline const std::string fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
// The eight base bundles.
const std::set<std::string>& requiredModels();
// The base bundles and the six bucket bundles.
const std::set<std::string>& allModels();
// The two bundles of bucket 64, 128 or 256; empty for any other length.
std::set<std::string> bucketModels(std::int64_t tokens);
}  // namespace StyleTTS2

// ---- four-stage synthesizer with bucketed vector estimators (repository supertonic3)
namespace Supertonic3 {
inline const std::string textEncoder = "TextEncoder";
inline const std::string durationPredictor = "DurationPredictor";
inline const std::string vectorEstimator = "VectorEstimator";
inline const std::string vocoder = "Vocoder";
inline const std::string textEncoderFile = "TextEncoder.mlmodelc";
inline const std::string durationPredictorFile = "DurationPredictor.mlmodelc";
inline const std::string vocoderFile = "Vocoder.mlmodelc";
inline const std::string configFile = "tts.json";
inline const std::string unicodeIndexerFile = "unicode_indexer.json";
inline const std::string variantsSubdir = "VectorEstimatorVariants";
inline constexpr std::array<std::int64_t, 3> aneBuckets{128, 256, 512};
const std::set<std::string>& requiredModels();
const std::set<std::string>& requiredFiles();
const std::set<std::string>& sharedModelFiles();
const std::set<std::string>& companionFiles();
// "VectorEstimator", then "_L" + bucket when given, then "_" + suffix when given.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                const std::optional<std::int64_t>& bucket = std::nullopt);
// The name + ".mlmodelc", inside "VectorEstimatorVariants/" when a suffix or bucket is given
// (with neither: "VectorEstimator.mlmodelc").
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                const std::optional<std::int64_t>& bucket = std::nullopt);
std::set<std::string> requiredFiles(const std::optional<std::string>& veVariant);
}  // namespace Supertonic3

// ---- synthesizer with frame buckets (repositories cantrelMicro, cantrelNano)
namespace Cantrel {
inline const std::string encoderFile = "encoder.mlmodelc";
// Only the encoder: the synthesizer bundles, one per frame bucket, are fetched as needed.
const std::set<std::string>& requiredModels();
// "synthesizer_f" + frames + ".mlmodelc".
std::string synthesizerFile(std::int64_t frames);
}  // namespace Cantrel

// ---- synthesizer with GPU and neural-engine variants (repository luxtts)
namespace LuxTts {
inline const std::string gpuVariant = "gpu";
inline const std::string aneVariant = "ane";
inline const std::string tokensFile = "tokens.txt";
inline const std::string configFile = "config.json";
inline const std::string vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline const std::string vocoder555File = "vocoder/Vocoder555.mlmodelc";
// "gpu" or "ane" from "SONWRIGHT_LUXTTS_VARIANT" (trimmed, any letter case), read on every call.
std::optional<std::string> variantOverride();
// The override when set, else "gpu".
std::string defaultVariant();
std::string textEncoderFile(const std::string& variant);
std::string fmDecoderFile(const std::string& variant);
// The given variant unchanged, else the override, else "gpu".
std::set<std::string> requiredFiles(const std::optional<std::string>& variant);
}  // namespace LuxTts

// ---- language-model synthesizer with a codec decoder (repository neuTts)
namespace NeuTts {
inline const std::string prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline const std::string decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline const std::string codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline const std::string tokenizerFile = "tokenizer.json";
// The three bundles; not the tokenizer.
const std::set<std::string>& requiredModels();
}  // namespace NeuTts

// ---- seven-stage neural-engine pipeline with voice packs (repositories kokoroAne, -Zh, -Ja)
namespace KokoroAne {
inline const std::string albert = "KokoroAlbert.mlmodelc";
inline const std::string postAlbert = "KokoroPostAlbert.mlmodelc";
inline const std::string alignment = "KokoroAlignment.mlmodelc";
inline const std::string prosody = "KokoroProsody.mlmodelc";
inline const std::string noise = "KokoroNoise_v2.mlmodelc";
inline const std::string vocoder = "KokoroVocoder.mlmodelc";
inline const std::string tail = "KokoroTail_v2.mlmodelc";
inline const std::string vocab = "vocab.json";
inline const std::string defaultVoiceFile = "af_heart.bin";
inline const std::string defaultVoiceFileZh = "voices/zf_001.bin";
inline const std::string defaultVoiceFileJa = "voices/jf_alpha.bin";
inline const std::string g2pwModelZh = "g2pw/g2pw.mlmodelc";
const std::set<std::string>& requiredCoreMLModels();
const std::set<std::string>& requiredModels();
const std::set<std::string>& requiredModelsZh();
const std::set<std::string>& requiredModelsJa();
}  // namespace KokoroAne

// ---- grapheme-to-phoneme model of the Kokoro synthesizer (repository kokoro)
namespace G2P {
inline const std::string encoder = "G2PEncoder";
inline const std::string decoder = "G2PDecoder";
inline const std::string vocabulary = "g2p_vocab";
inline const std::string encoderFile = "G2PEncoder.mlmodelc";
inline const std::string decoderFile = "G2PDecoder.mlmodelc";
inline const std::string vocabularyFile = "g2p_vocab.json";
const std::set<std::string>& requiredModels();
}  // namespace G2P

// ---- multilingual grapheme-to-phoneme model (repository multilingualG2p)
namespace MultilingualG2P {
inline const std::string encoder = "MultilingualG2PEncoder";
inline const std::string decoder = "MultilingualG2PDecoder";
inline const std::string encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline const std::string decoderFile = "MultilingualG2PDecoder.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace MultilingualG2P

}  // namespace ModelNames

}  // namespace sonwright
