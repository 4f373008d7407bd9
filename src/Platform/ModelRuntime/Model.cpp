#include "Platform/ModelRuntime/Model.hpp"

#include "Platform/ModelRuntime/FeatureBinding.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"

#include <mutex>
#include <vector>

namespace quillmere::runtime {

namespace {

bool isFloat(DataType t) { return t == DataType::float16 || t == DataType::float32 || t == DataType::float64; }

class PredictionBindings final : public Bindings {
public:
    PredictionBindings(const ModelDescription& description, const FeatureMap& inputs, const PredictionOptions& options,
                       ModelState* state)
        : description_(description), inputs_(inputs), options_(options), state_(state) {}

    const Tensor& input(std::string_view name) override {
        auto it = inputs_.find(name);
        if (it == inputs_.end()) {
            throw RuntimeError(RuntimeError::Kind::missingFeature, "Missing input feature '" + std::string(name) + "'");
        }
        return it->second;
    }

    Tensor& output(std::string_view name, const Shape& shape) override {
        const auto* feature = description_.output(name);
        if (!feature)
            throw RuntimeError(RuntimeError::Kind::featureMismatch, "Undeclared output '" + std::string(name) + "'");
        if (!feature->accepts(shape)) {
            throw RuntimeError(RuntimeError::Kind::featureMismatch, "Output '" + feature->name +
                                                                        "' computed with shape " + shapeText(shape) +
                                                                        ", declared " + shapeText(feature->shape));
        }
        Tensor tensor;
        if (auto it = options_.outputBackings.find(name); it != options_.outputBackings.end()) {
            tensor = it->second;
            if (tensor.shape() != shape || tensor.dataType() != feature->dataType) {
                throw RuntimeError(RuntimeError::Kind::featureMismatch,
                                   "Output backing for '" + feature->name + "' must be " +
                                       std::string(dataTypeName(feature->dataType)) + " " + shapeText(shape) +
                                       ", got " + std::string(dataTypeName(tensor.dataType())) + " " +
                                       shapeText(tensor.shape()));
            }
        } else {
            tensor = Tensor::allocate(shape, feature->dataType, false);
        }
        // Entries of a map keep their address, so the reference stays good for the whole call.
        Tensor& stored = results[feature->name];
        stored = std::move(tensor);
        return stored;
    }

    Tensor& state(std::string_view name) override {
        if (!state_) throw RuntimeError(RuntimeError::Kind::missingFeature, "This prediction has no state object");
        return state_->tensor(name);
    }

    FeatureMap results;

private:
    const ModelDescription& description_;
    const FeatureMap& inputs_;
    const PredictionOptions& options_;
    ModelState* state_;
};

}  // namespace

int ModelConfiguration::effectiveThreads() const noexcept {
    if (threads > 0) return threads;
    return computeUnits == ComputeUnits::cpuOnly ? 1 : hardwareThreads();
}

Tensor& ModelState::tensor(std::string_view name) {
    auto it = tensors_.find(name);
    if (it == tensors_.end())
        throw RuntimeError(RuntimeError::Kind::missingFeature, "No state named '" + std::string(name) + "'");
    return it->second;
}

void ModelState::reset() {
    for (auto& [name, tensor] : tensors_) tensor.fill(0);
}

// Workspaces of finished predictions, kept for the next ones so steady-state calls reuse them.
struct Model::Contexts {
    std::mutex mutex;
    std::vector<std::unique_ptr<Workspace>> idle;
};

Model::Model(std::shared_ptr<const LoadedModel> loaded, ModelConfiguration configuration)
    : loaded_(std::move(loaded)), configuration_(configuration), contexts_(std::make_unique<Contexts>()) {}

Model::~Model() = default;

std::shared_ptr<Model> Model::load(const std::filesystem::path& folder, const ModelConfiguration& configuration) {
    return std::shared_ptr<Model>(new Model(LoadedModel::load(folder), configuration));
}

const ModelDescription& Model::description() const noexcept { return loaded_->description; }
const std::filesystem::path& Model::folder() const noexcept { return loaded_->folder; }

std::unique_ptr<ModelState> Model::makeState() const {
    if (description().states.empty()) {
        throw RuntimeError(RuntimeError::Kind::invalidArgument, "Model at " + folder().string() + " has no state");
    }
    auto state = std::make_unique<ModelState>();
    for (const auto& feature : description().states) {
        if (feature.isFlexible()) {
            throw RuntimeError(RuntimeError::Kind::featureMismatch,
                               "State '" + feature.name + "' has a flexible shape");
        }
        state->tensors_.emplace(feature.name, Tensor::allocate(feature.shape, feature.dataType, true));
    }
    return state;
}

FeatureMap Model::predict(const FeatureMap& inputs, const PredictionOptions& options) const {
    if (!description().states.empty()) {
        throw RuntimeError(RuntimeError::Kind::missingFeature,
                           "Model at " + folder().string() + " needs a state object");
    }
    return run(inputs, nullptr, options);
}

FeatureMap Model::predict(const FeatureMap& inputs, ModelState& state, const PredictionOptions& options) const {
    for (const auto& feature : description().states) detail::checkFeature(feature, state.tensor(feature.name));
    return run(inputs, &state, options);
}

FeatureMap Model::run(const FeatureMap& inputs, ModelState* state, const PredictionOptions& options) const {
    FeatureMap checked;
    for (const auto& feature : description().inputs) {
        auto it = inputs.find(feature.name);
        if (it == inputs.end()) {
            throw RuntimeError(RuntimeError::Kind::missingFeature, "Missing input feature '" + feature.name + "'");
        }
        Tensor tensor = it->second;
        if (tensor.dataType() != feature.dataType && isFloat(tensor.dataType()) && isFloat(feature.dataType)) {
            tensor = tensor.converted(feature.dataType);
        }
        detail::checkFeature(feature, tensor);
        checked.emplace(feature.name, std::move(tensor));
    }

    std::unique_ptr<Workspace> workspace;
    {
        std::lock_guard lock(contexts_->mutex);
        if (!contexts_->idle.empty()) {
            workspace = std::move(contexts_->idle.back());
            contexts_->idle.pop_back();
        }
    }
    if (!workspace) workspace = std::make_unique<Workspace>(loaded_->program->workspaceHint());
    workspace->reset();

    PredictionBindings bindings(description(), checked, options, state);
    const int threads = options.threads > 0 ? options.threads : configuration_.effectiveThreads();
    RunContext context{Compute{threads, nullptr}, *workspace};
    try {
        loaded_->program->run(context, bindings);
    } catch (...) {
        std::lock_guard lock(contexts_->mutex);
        contexts_->idle.push_back(std::move(workspace));
        throw;
    }
    {
        std::lock_guard lock(contexts_->mutex);
        contexts_->idle.push_back(std::move(workspace));
    }
    for (const auto& feature : description().outputs) {
        if (!bindings.results.count(feature.name)) {
            throw RuntimeError(RuntimeError::Kind::missingFeature, "Model produced no output '" + feature.name + "'");
        }
    }
    return std::move(bindings.results);
}

}  // namespace quillmere::runtime
