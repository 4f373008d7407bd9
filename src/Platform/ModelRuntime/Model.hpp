#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace quillmere::runtime {

struct LoadedModel;

// Where a model may run. Every choice runs on the CPU here; the choice sets the thread budget:
// cpuOnly keeps to one thread (small models that run next to others), the rest use every core.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    int threads = 0;                                  // > 0 overrides what computeUnits implies
    bool allowLowPrecisionAccumulationOnGPU = false;  // accepted for callers' sake; no effect on the CPU

    int effectiveThreads() const noexcept;
};

using FeatureMap = std::map<std::string, Tensor, std::less<>>;

struct PredictionOptions {
    // Caller-provided output buffers by output name: the prediction writes into them (any
    // strides) and returns them. Their shape must be the one the model produces.
    FeatureMap outputBackings;
    // > 0: the thread budget of this prediction, in place of the one the model was loaded with
    // (a window decoded beside others takes its share of the machine).
    int threads = 0;
};

class Model;

// The state features of a stateful model, zero at creation; each prediction given the state
// reads and updates it. One state belongs to one sequence; it is not shared between threads.
class ModelState {
public:
    Tensor& tensor(std::string_view name);
    const FeatureMap& tensors() const noexcept { return tensors_; }
    void reset();  // back to zeros

private:
    friend class Model;
    FeatureMap tensors_;
};

// The model interface: load a compiled-model folder once, then predict from any thread.
class Model {
public:
    static std::shared_ptr<Model> load(const std::filesystem::path& folder,
                                       const ModelConfiguration& configuration = {});
    ~Model();

    const ModelDescription& description() const noexcept;
    const ModelConfiguration& configuration() const noexcept { return configuration_; }
    const std::filesystem::path& folder() const noexcept;

    // Inputs by name: each declared input must be present, with its declared element type (a
    // float of another width is converted) and a shape the declaration accepts. Extra entries
    // are ignored. RuntimeError(missingFeature / featureMismatch) otherwise.
    FeatureMap predict(const FeatureMap& inputs, const PredictionOptions& options = {}) const;
    FeatureMap predict(const FeatureMap& inputs, ModelState& state, const PredictionOptions& options = {}) const;

    // A fresh state for a stateful model (RuntimeError(invalidArgument) for a stateless one).
    std::unique_ptr<ModelState> makeState() const;

private:
    Model(std::shared_ptr<const LoadedModel> loaded, ModelConfiguration configuration);
    FeatureMap run(const FeatureMap& inputs, ModelState* state, const PredictionOptions& options) const;

    struct Contexts;
    std::shared_ptr<const LoadedModel> loaded_;
    ModelConfiguration configuration_;
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace quillmere::runtime
