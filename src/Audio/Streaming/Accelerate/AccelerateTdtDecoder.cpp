#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoderDetail.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonwright/ASR/AsrModelVersion.hpp"
#include "Sonwright/ASR/AsrModelsError.hpp"
#include "Sonwright/Networks/JointNetwork.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/Repo.hpp"
#include "Utilities/AppResources.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

namespace quillmere {

namespace fs = std::filesystem;
using runtime::DataType;
using runtime::GraphArgument;
using runtime::Tensor;

namespace {

constexpr std::uintmax_t kJointWeightsMinimumBytes = 10485760;  // 10 MiB

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::optional<fs::path> bundledJointInResources() {
    const auto& bundle = AppResourceBundle::bundle();
    if (!bundle) return std::nullopt;
    const fs::path joint = *bundle / AccelerateTdtDecoder::jointModelFileName;
    std::error_code error;
    if (!fs::exists(joint, error)) return std::nullopt;
    if (AccelerateTdtDecoder::jointIsPlaceholder(joint)) {
        static std::once_flag once;
        std::call_once(once, [] {
            Log::models().info("The bundled joint model holds no trained weights; the joint is fetched instead");
        });
        return std::nullopt;
    }
    return joint;
}

void installWithoutModelsManager(const fs::path&, const fs::path&) {
    static std::once_flag once;
    std::call_once(once, [] { Log::models().info("ModelsManager: not built yet"); });
    throw std::runtime_error("The models manager is not built yet.");
}

}  // namespace

bool AccelerateTdtDecoder::jointIsPlaceholder(const fs::path& jointDir) {
    try {
        return runtime::GgufFile::open(runtime::modelWeightsPath(jointDir))
            .boolean(sonwright::networks::jointPlaceholderMetadataKey, false);
    } catch (const std::exception&) {
        return false;  // not readable: the completeness check decides about it
    }
}

// ---- process-wide state

decoder_detail::ProcessState& decoder_detail::processState() {
    static ProcessState state;
    return state;
}

std::mutex& decoder_detail::encoderLock() {
    static std::mutex lock;
    return lock;
}

AccelerateTdtDecoder::JointRepairServices AccelerateTdtDecoder::defaultJointRepairServices() {
    return {bundledJointInResources, installWithoutModelsManager};
}

void AccelerateTdtDecoder::setJointRepairServices(JointRepairServices services) {
    auto& state = decoder_detail::processState();
    std::lock_guard lock(state.graphLock);
    state.repairServices = std::move(services);
}

void AccelerateTdtDecoder::resetProcessStateForTesting() {
    auto& state = decoder_detail::processState();
    std::lock_guard lock(state.graphLock);
    state.preprocessor.reset();
    state.decoder.reset();
    state.joint.reset();
    state.topKJoint.reset();
    state.jointRepairAttempted = false;
    state.repairServices.reset();
}

// ---- buffers

template <class T>
AccelerateTdtDecoder::Buffer<T>::Buffer(std::size_t elements)
    : data(static_cast<T*>(runtime::allocateAligned(elements * sizeof(T), 64))), count(elements) {
    std::memset(data, 0, elements * sizeof(T));
}

template struct AccelerateTdtDecoder::Buffer<float>;
template struct AccelerateTdtDecoder::Buffer<std::int32_t>;

// ---- graphs

AccelerateTdtDecoder::CompiledGraphs AccelerateTdtDecoder::getCompiledGraphs(const fs::path& modelDir) {
    auto& state = decoder_detail::processState();
    std::lock_guard lock(state.graphLock);
    if (state.preprocessor && state.decoder && state.joint) return {state.preprocessor, state.decoder, state.joint};

    Log::asr().debug("[AccelerateTdtDecoder] Compiling BNNS graphs on demand (prewarm not called)");
    auto preprocessor = std::make_shared<const BNNSCompiledGraph>(modelDir / "Preprocessor.mlmodelc", true);
    auto decoder = std::make_shared<const BNNSCompiledGraph>(modelDir / "Decoder.mlmodelc", true);
    std::shared_ptr<const BNNSCompiledGraph> joint;
    const fs::path jointPath = modelDir / jointModelFileName;
    try {
        joint = std::make_shared<const BNNSCompiledGraph>(jointPath, true);
    } catch (const std::exception& error) {
        if (!repairJointAfterCompileFailure(modelDir, error)) throw;
        joint = std::make_shared<const BNNSCompiledGraph>(jointPath, true);
    }
    state.preprocessor = preprocessor;
    state.decoder = decoder;
    state.joint = joint;
    return {preprocessor, decoder, joint};
}

bool AccelerateTdtDecoder::repairJointAfterCompileFailure(const fs::path& modelDir, const std::exception& error) {
    auto& state = decoder_detail::processState();  // graphLock is held by the caller
    const JointRepairServices services = state.repairServices.value_or(defaultJointRepairServices());
    const std::string name(jointModelFileName);
    auto line = [&](const char* text) { Log::asr().error("[AccelerateTdtDecoder] " + name + text + error.what()); };

    const std::optional<fs::path> bundled = services.bundledJoint ? services.bundledJoint() : std::nullopt;
    if (bundled && state.jointRepairAttempted) {
        line(" still fails to compile after a reinstall this session; leaving the file in place: ");
        return false;
    }
    if (bundled) {
        state.jointRepairAttempted = true;
        try {
            if (!services.install) throw std::runtime_error("No installer for the bundled joint model.");
            services.install(*bundled, modelDir);
        } catch (const std::exception& installError) {
            Log::asr().error("[AccelerateTdtDecoder] could not reinstall " + name +
                             " from the app bundle: " + installError.what());
            return false;
        }
        line(" failed to compile; reinstalled it from the app bundle, retrying once: ");
        return true;
    }
    const fs::path jointDir = modelDir / jointModelFileName;
    std::error_code ignored;
    if (fs::exists(jointDir, ignored)) {
        line(" failed to compile and the app bundle has no copy; removing it so the next launch fetches it: ");
        fs::remove_all(jointDir, ignored);
        return false;
    }
    line(" is missing and not bundled; the next launch fetches it: ");
    return false;
}

bool AccelerateTdtDecoder::jointModelLooksComplete(const fs::path& modelDir) {
    return jointBundleLooksComplete(modelDir / jointModelFileName);
}

bool AccelerateTdtDecoder::jointBundleLooksComplete(const fs::path& jointDir) {
    std::error_code error;
    const fs::path weights = runtime::modelWeightsPath(jointDir);
    if (!fs::is_regular_file(weights, error)) return false;
    const auto size = fs::file_size(weights, error);
    if (error) return false;
    return size >= kJointWeightsMinimumBytes;
}

void AccelerateTdtDecoder::prewarm(const fs::path& modelDir) {
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)getCompiledGraphs(modelDir);
        Log::asr().debug(
            [&] { return fmt::format("⏱️  [AccelerateTdtDecoder] prewarm={:.1f}ms", millisecondsSince(start)); });
    } catch (const std::exception& error) {
        Log::asr().debug([&] {
            return std::string("[AccelerateTdtDecoder] Prewarm failed (will compile on demand): ") + error.what();
        });
    }
}

// ---- construction

AccelerateTdtDecoder::AccelerateTdtDecoder(const sonwright::AsrModels& models)
    : AccelerateTdtDecoder(models,
                           sonwright::MLModelConfigurationUtils::defaultModelsDirectory(sonwright::Repo::parakeetV3)) {}

AccelerateTdtDecoder::AccelerateTdtDecoder(const sonwright::AsrModels& models, fs::path modelDir) {
    if (!models.encoder) throw sonwright::AsrModelsError::modelNotFound("Encoder", modelDir);
    encoder_ = models.encoder;
    blankId_ = sonwright::AsrModelVersions::blankId(models.version);

    const auto start = std::chrono::steady_clock::now();
    const CompiledGraphs graphs = getCompiledGraphs(modelDir);
    bnnsPreprocessor_ = std::make_unique<BNNSGraphRunner>(graphs.preprocessor);
    bnnsDecoder_ = std::make_unique<BNNSGraphRunner>(graphs.decoder);
    bnnsJoint_ = std::make_unique<BNNSGraphRunner>(graphs.joint);
    const auto afterGraphs = std::chrono::steady_clock::now();

    // The mel array is a view of the preprocessor's output, so the encoder input needs no allocation.
    melArray_ = Tensor::borrow(melBuf_.data, {1, 128, 1501}, DataType::float32, {192128, 1501, 1}, melBuf_.bytes());
    melSnapshotArray_ = Tensor::allocate({1, 128, 1501}, DataType::float32);

    vocabulary_ = models.vocabulary;
    for (const auto& [id, text] : vocabulary_) pieceIds_.emplace(text, id);  // a repeated piece keeps its lowest id
    modelDir_ = std::move(modelDir);
    targetLengthBuf_.data[0] = 1;

    preprocessorArgs_.assign(static_cast<std::size_t>(bnnsPreprocessor_->argumentCount()), GraphArgument{});
    const auto bind = [&](std::string_view name, void* data, std::size_t bytes) {
        preprocessorArgs_[static_cast<std::size_t>(bnnsPreprocessor_->position(name))] = {data, bytes};
    };
    bind("audio_signal", audioSignalBuf_.data, audioSignalBuf_.bytes());
    bind("audio_length", audioLengthBuf_.data, audioLengthBuf_.bytes());
    bind("mel", melBuf_.data, melBuf_.bytes());
    bind("mel_length", melLengthBuf_.data, melLengthBuf_.bytes());
    decoderArgs_ = {{decoderProjectionBuf_.data, decoderProjectionBuf_.bytes()},
                    {hOutBuf_.data, hOutBuf_.bytes()},
                    {cOutBuf_.data, cOutBuf_.bytes()},
                    {cInBuf_.data, cInBuf_.bytes()},
                    {hInBuf_.data, hInBuf_.bytes()},
                    {targetLengthBuf_.data, targetLengthBuf_.bytes()},
                    {targetsBuf_.data, targetsBuf_.bytes()}};
    jointArgs_ = {{tokenIdBuf_.data, tokenIdBuf_.bytes()},
                  {tokenProbBuf_.data, tokenProbBuf_.bytes()},
                  {durationBuf_.data, durationBuf_.bytes()},
                  {decoderProjectionBuf_.data, decoderProjectionBuf_.bytes()},
                  {encoderStepBuf_.data, encoderStepBuf_.bytes()}};
    encoderLengthArray_ = Tensor::allocate({1}, DataType::int32);
    bindJointStages(graphs.joint);

    Log::asr().debug([&] {
        const auto end = std::chrono::steady_clock::now();
        return fmt::format("⏱️  [AccelerateTdtDecoder] context={:.1f}ms, buffers={:.1f}ms",
                           std::chrono::duration<double, std::milli>(afterGraphs - start).count(),
                           std::chrono::duration<double, std::milli>(end - afterGraphs).count());
    });
}

void AccelerateTdtDecoder::bindJointStages(const std::shared_ptr<const BNNSCompiledGraph>& joint) {
    auto framesGraph = joint->entry(sonwright::networks::kJointFramesEntry);
    auto predictionGraph = joint->entry(sonwright::networks::kJointPredictionEntry);
    auto decideGraph = joint->entry(sonwright::networks::kJointDecideEntry);
    if (!framesGraph || !predictionGraph || !decideGraph) return;
    const auto width = [](const BNNSCompiledGraph& graph, const char* name) {
        const auto* feature = graph.graph()->description().find(name);
        return feature && feature->shape.size() == 2 ? feature->shape[1] : std::int64_t{0};
    };
    auto stages = std::make_unique<JointStages>();
    stages->frameWidth = width(*framesGraph, "frame_projections");
    const std::int64_t predictionWidth = width(*predictionGraph, "prediction_projection");
    if (stages->frameWidth < 1 || predictionWidth < 1) return;
    stages->frames = std::make_unique<BNNSGraphRunner>(framesGraph);
    stages->prediction = std::make_unique<BNNSGraphRunner>(predictionGraph);
    stages->decide = std::make_unique<BNNSGraphRunner>(decideGraph);
    constexpr std::size_t kFrames = 187;
    stages->frameProjections.resize(kFrames * static_cast<std::size_t>(stages->frameWidth));
    stages->predictionProjection.resize(static_cast<std::size_t>(predictionWidth));
    stages->tokenIds.resize(kFrames);
    stages->probabilities.resize(kFrames);
    stages->durations.resize(kFrames);
    auto& s = *stages;
    const auto bind = [](std::vector<GraphArgument>& args, const BNNSGraphRunner& runner, std::string_view name,
                         void* data, std::size_t bytes) {
        args.resize(static_cast<std::size_t>(runner.argumentCount()));
        args[static_cast<std::size_t>(runner.position(name))] = {data, bytes};
    };
    // The frames and their projections are bound to each window's frame count as it comes.
    bind(s.framesArgs, *s.frames, "encoder_frames", transposedFramesBuf_.data, 0);
    bind(s.framesArgs, *s.frames, "frame_projections", s.frameProjections.data(), 0);
    bind(s.predictionArgs, *s.prediction, "decoder_step", decoderProjectionBuf_.data, decoderProjectionBuf_.bytes());
    bind(s.predictionArgs, *s.prediction, "prediction_projection", s.predictionProjection.data(),
         s.predictionProjection.size() * sizeof(float));
    bind(s.decideArgs, *s.decide, "frame_projections", s.frameProjections.data(), 0);
    bind(s.decideArgs, *s.decide, "prediction_projection", s.predictionProjection.data(),
         s.predictionProjection.size() * sizeof(float));
    bind(s.decideArgs, *s.decide, "first_frame", &s.firstFrame, sizeof(std::int32_t));
    bind(s.decideArgs, *s.decide, "frame_count", &s.frameCount, sizeof(std::int32_t));
    bind(s.decideArgs, *s.decide, "token_ids", s.tokenIds.data(), s.tokenIds.size() * sizeof(std::int32_t));
    bind(s.decideArgs, *s.decide, "token_probs", s.probabilities.data(), s.probabilities.size() * sizeof(float));
    bind(s.decideArgs, *s.decide, "durations", s.durations.data(), s.durations.size() * sizeof(std::int32_t));
    jointStages_ = std::move(stages);
}

AccelerateTdtDecoder::~AccelerateTdtDecoder() {
    if (alignmentRuns_ > 0) {
        Log::asr().debug([&] {
            return fmt::format("🔤 [digitShadow] decoder retired: alignedRuns={} jointCalls={}", alignmentRuns_,
                               alignmentJointCalls_);
        });
    }
}

// ---- small helpers shared by the passes

std::optional<std::string> AccelerateTdtDecoder::piece(std::int64_t id) const {
    const auto it = vocabulary_.find(id);
    if (it == vocabulary_.end()) return std::nullopt;
    return it->second;
}

}  // namespace quillmere
