#include "Sonwright/VAD/VadManager.hpp"

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Sonwright/Networks/SileroVad.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/ModelNames.hpp"
#include "Sonwright/Shared/SystemInfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sonwright {

namespace {

using quillmere::runtime::DataType;
using quillmere::runtime::FeatureMap;
using quillmere::runtime::Tensor;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The first output named exactly as asked, else the first whose lower-cased name contains
// the lower-cased text.
const Tensor* featureValue(const FeatureMap& outputs, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (auto it = outputs.find(name); it != outputs.end()) return &it->second;
    }
    for (const auto& name : names) {
        const std::string wanted = lowered(name);
        for (const auto& [featureName, value] : outputs) {
            if (lowered(featureName).find(wanted) != std::string::npos) return &value;
        }
    }
    return nullptr;
}

// Up to `count` leading floats of an output, in element order whatever its strides.
std::vector<float> leadingFloats(const Tensor& output, std::size_t count) {
    const Tensor dense =
        output.dataType() == DataType::float32 ? output.contiguous() : output.converted(DataType::float32);
    const auto available = static_cast<std::size_t>(dense.count());
    const float* data = dense.data<float>();
    return std::vector<float>(data, data + std::min(count, available));
}

}  // namespace

VadManager::VadManager(VadConfig config, ProgressHandler progressHandler) : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    loadUnifiedModel(std::nullopt, progressHandler);
    logger_.info(fmt::format("VAD system initialized in {:.2f}s", secondsSince(start)));
}

VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory, ProgressHandler progressHandler)
    : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    loadUnifiedModel(modelDirectory, progressHandler);
    logger_.info(fmt::format("VAD system initialized in {:.2f}s", secondsSince(start)));
}

VadManager::VadManager(VadConfig config, std::shared_ptr<const quillmere::runtime::Model> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return vadModel_ != nullptr;
}

std::filesystem::path VadManager::getDefaultBaseDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory().parent_path();
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& directory,
                                  const ProgressHandler& progressHandler) {
    registerSileroVadArchitecture(quillmere::runtime::ArchitectureRegistry::shared());
    const std::filesystem::path modelsRoot = directory.value_or(getDefaultBaseDirectory()) / "Models";
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> modelNames(required.begin(), required.end());
    SystemInfo::logOnce(ModelHub::logger());
    auto models = ModelHub::loadModels(Repo::vad, modelNames, modelsRoot, config_.computeUnits, std::nullopt,
                                       DownloadConfig::defaultConfig(), progressHandler);
    auto found = models.find(ModelNames::VAD::sileroVadFile);
    auto runtimeModel =
        found == models.end() ? nullptr : std::dynamic_pointer_cast<RuntimeCompiledModel>(found->second);
    if (!runtimeModel) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    std::lock_guard lock(mutex_);
    vadModel_ = runtimeModel->model();
    logger_.info("VAD model loaded successfully");
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    std::lock_guard lock(mutex_);
    return processChunkLocked(chunk, inputState);
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    const VadState state = inputState.value_or(VadState::initial());

    std::vector<float> normalized(chunk.begin(), chunk.begin() + std::min<std::size_t>(chunk.size(), chunkSize));
    normalized.resize(chunkSize, chunk.empty() ? 0.0f : normalized.back());
    std::vector<float> nextContext(normalized.end() - VadState::contextLength, normalized.end());

    ModelAnswer answer = processUnifiedModel(normalized, state);
    VadResult result;
    result.probability = answer.probability;
    result.isVoiceActive = answer.probability >= config_.defaultThreshold;
    result.processingTime = secondsSince(start);
    result.outputState = VadState{std::move(answer.hidden), std::move(answer.cell), std::move(nextContext)};
    return result;
}

VadManager::ModelAnswer VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& state) {
    const std::int64_t context = VadState::contextLength;
    const std::int64_t stateLength = VadState::stateLength;
    try {
        Tensor audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, context + chunkSize}, DataType::float32);
        Tensor hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, stateLength}, DataType::float32);
        Tensor cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateLength}, DataType::float32);

        audio.fill(0.0);
        const std::int64_t audioLength = audio.count();
        const auto contextCount = std::min<std::size_t>(
            {static_cast<std::size_t>(context), state.context.size(), static_cast<std::size_t>(audioLength)});
        memoryOptimizer_.optimizedCopy(std::span(state.context.data(), contextCount), audio, 0, false);
        const auto chunkCount = std::min<std::size_t>(
            {static_cast<std::size_t>(chunkSize), chunk.size(), static_cast<std::size_t>(audioLength - context)});
        memoryOptimizer_.optimizedCopy(chunk.first(chunkCount), audio, context, false);
        hidden.fill(0.0);
        memoryOptimizer_.optimizedCopy(
            std::span(state.hiddenState.data(), std::min<std::size_t>(stateLength, state.hiddenState.size())), hidden,
            0, false);
        cell.fill(0.0);
        memoryOptimizer_.optimizedCopy(
            std::span(state.cellState.data(), std::min<std::size_t>(stateLength, state.cellState.size())), cell, 0,
            false);

        const FeatureMap outputs =
            vadModel_->predict({{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
        const Tensor* probability = featureValue(outputs, {"vad_output"});
        if (!probability || probability->count() < 1) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const Tensor* newHidden = featureValue(outputs, {"new_hidden_state"});
        if (!newHidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const Tensor* newCell = featureValue(outputs, {"new_cell_state"});
        if (!newCell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        return {leadingFloats(*probability, 1).front(), leadingFloats(*newHidden, stateLength),
                leadingFloats(*newCell, stateLength)};
    } catch (const std::exception& e) {
        logger_.error(std::string("Model processing failed: ") + e.what());
        throw VadError::modelProcessingFailed(e.what());
    }
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    std::optional<VadState> state = VadState::initial();
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const auto length = std::min<std::size_t>(chunkSize, samples.size() - offset);
        results.push_back(processChunkLocked(samples.subspan(offset, length), state));
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    return processAudioSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const PcmBuffer& buffer) {
    return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

}  // namespace sonwright
