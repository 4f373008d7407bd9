#include "Platform/ModelRuntime/CompiledGraph.hpp"

#include "Platform/ModelRuntime/FeatureBinding.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"

namespace quillmere::runtime {

namespace {

// Shape of a feature over a buffer: a flexible dimension takes whatever the buffer holds.
std::optional<Shape> shapeOver(const FeatureDescription& feature, std::size_t bytes) {
    Shape shape = feature.shape;
    std::int64_t fixed = 1;
    std::size_t flexible = shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0) {
            flexible = i;
        } else {
            fixed *= shape[i];
        }
    }
    const auto elements = static_cast<std::int64_t>(bytes / elementSize(feature.dataType));
    if (flexible == shape.size()) {
        if (elements < fixed) return std::nullopt;
        return shape;
    }
    shape[flexible] = fixed == 0 ? 0 : elements / fixed;
    return shape;
}

// The tensors over the caller's buffers at one argument position. Callers often alternate
// between two buffers (a recurrent state whose input and output buffers swap roles every step),
// so the last two bindings are kept and a step over either of them allocates nothing.
struct Slot {
    struct Binding {
        void* data = nullptr;
        std::size_t size = 0;
        Tensor tensor;
    };
    Binding bindings[2];
    int current = 0;

    // Makes current and returns the binding over `data` that `matches` accepts, or null.
    template <class Match>
    Tensor* reuse(void* data, Match&& matches) {
        for (int i = 0; i < 2; ++i) {
            auto& binding = bindings[i];
            if (binding.tensor.hasStorage() && binding.data == data && matches(binding)) {
                current = i;
                return &binding.tensor;
            }
        }
        return nullptr;
    }

    // Replaces the binding used less recently and makes it current.
    Tensor& bind(void* data, std::size_t size, Tensor tensor) {
        current = 1 - current;
        bindings[current] = Binding{data, size, std::move(tensor)};
        return bindings[current].tensor;
    }

    Tensor& tensor() { return bindings[current].tensor; }
};

}  // namespace

// ---- graph

std::shared_ptr<const CompiledGraph> CompiledGraph::compile(const std::filesystem::path& folder, bool singleThread) {
    auto graph = std::shared_ptr<CompiledGraph>(new CompiledGraph());
    graph->loaded_ = LoadedModel::load(folder);
    graph->singleThread_ = singleThread;
    graph->program_ = graph->loaded_->program;
    // An alias: the description lives as long as the loaded model.
    graph->description_ = std::shared_ptr<const ModelDescription>(graph->loaded_, &graph->loaded_->description);
    graph->bindArguments(folder.string());
    return graph;
}

std::shared_ptr<const CompiledGraph> CompiledGraph::entry(std::string_view name) const {
    auto found = program_->entry(name);
    if (!found) return nullptr;
    auto graph = std::shared_ptr<CompiledGraph>(new CompiledGraph());
    graph->loaded_ = loaded_;
    graph->singleThread_ = singleThread_;
    graph->program_ = std::move(found->program);
    graph->description_ = std::make_shared<const ModelDescription>(std::move(found->description));
    graph->bindArguments(loaded_->folder.string() + " (entry " + std::string(name) + ")");
    return graph;
}

void CompiledGraph::bindArguments(const std::string& source) {
    const auto& description = *description_;
    arguments_ = description.arguments;
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        const auto& name = arguments_[i];
        const FeatureDescription* feature = name.empty() ? nullptr : description.find(name);
        features_.push_back(feature);
        if (!feature) continue;
        positions_[name] = static_cast<std::int64_t>(i);
        int flexible = 0;
        for (auto d : feature->shape) flexible += d < 0 ? 1 : 0;
        if (flexible > 1) {
            throw RuntimeError(RuntimeError::Kind::featureMismatch,
                               "Graph argument '" + name + "' of " + source + " has more than one flexible dimension");
        }
    }
    // A name given twice binds its feature at the later position only; the earlier one is inert.
    for (std::size_t i = 0; i < features_.size(); ++i) {
        if (features_[i] && positions_[arguments_[i]] != static_cast<std::int64_t>(i)) features_[i] = nullptr;
    }
}

CompiledGraph::~CompiledGraph() = default;

std::optional<std::int64_t> CompiledGraph::position(std::string_view name) const {
    auto it = positions_.find(name);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
}

const ModelDescription& CompiledGraph::description() const noexcept { return *description_; }

// ---- context

struct GraphContext::Impl final : Bindings {
    const CompiledGraph* graph = nullptr;
    Workspace workspace;
    std::vector<Slot> slots;  // per position, reused while the caller's buffers stay the same
    const GraphArgument* arguments = nullptr;
    GraphStatus failure = GraphStatus::success;

    Slot& slotNamed(std::string_view name, FeatureRole role) {
        auto position = graph->position(name);
        const FeatureDescription* feature = position ? graph->features_[static_cast<std::size_t>(*position)] : nullptr;
        if (!feature || feature->role != role) {
            failure = GraphStatus::executionFailed;
            throw RuntimeError(RuntimeError::Kind::missingFeature,
                               "Graph has no " + detail::roleName(role) + " argument '" + std::string(name) + "'");
        }
        return slots[static_cast<std::size_t>(*position)];
    }

    const Tensor& input(std::string_view name) override { return slotNamed(name, FeatureRole::input).tensor(); }

    Tensor& state(std::string_view name) override { return slotNamed(name, FeatureRole::state).tensor(); }

    Tensor& output(std::string_view name, const Shape& shape) override {
        Slot& slot = slotNamed(name, FeatureRole::output);
        const auto position = static_cast<std::size_t>(*graph->position(name));
        const auto& feature = *graph->features_[position];
        const auto& argument = arguments[position];
        if (!feature.accepts(shape)) {
            failure = GraphStatus::executionFailed;
            throw RuntimeError(RuntimeError::Kind::featureMismatch,
                               "Output '" + feature.name + "' computed with shape " + shapeText(shape));
        }
        const auto needed = static_cast<std::size_t>(elementCount(shape)) * elementSize(feature.dataType);
        if (argument.data == nullptr && needed > 0) {
            failure = GraphStatus::missingArgument;
            throw RuntimeError(RuntimeError::Kind::missingFeature, "No buffer for output '" + feature.name + "'");
        }
        if (argument.size < needed) {
            failure = GraphStatus::argumentTooSmall;
            throw RuntimeError(RuntimeError::Kind::featureMismatch, "Buffer of output '" + feature.name + "' holds " +
                                                                        std::to_string(argument.size) +
                                                                        " bytes, needs " + std::to_string(needed));
        }
        if (Tensor* bound =
                slot.reuse(argument.data, [&](const Slot::Binding& b) { return b.tensor.shape() == shape; })) {
            return *bound;
        }
        return slot.bind(argument.data, argument.size, Tensor::borrow(argument.data, shape, feature.dataType));
    }
};

GraphContext::GraphContext(std::shared_ptr<const CompiledGraph> graph)
    : graph_(std::move(graph)), impl_(std::make_unique<Impl>()) {
    if (!graph_) throw RuntimeError(RuntimeError::Kind::invalidArgument, "A graph context needs a graph");
    impl_->graph = graph_.get();
    impl_->workspace = Workspace(graph_->program_->workspaceHint());
    impl_->slots.resize(graph_->arguments_.size());
}

GraphContext::~GraphContext() = default;

std::size_t GraphContext::workspaceSize() const noexcept { return impl_->workspace.capacity(); }

GraphStatus GraphContext::execute(const GraphArgument* arguments) noexcept {
    auto& impl = *impl_;
    impl.failure = GraphStatus::success;
    impl.arguments = arguments;
    if (arguments == nullptr && !graph_->arguments_.empty()) {
        lastError_ = "No argument list given";
        return GraphStatus::missingArgument;
    }
    try {
        for (std::size_t i = 0; i < graph_->features_.size(); ++i) {
            const auto* feature = graph_->features_[i];
            if (!feature || feature->role == FeatureRole::output) continue;
            const auto& argument = arguments[i];
            auto& slot = impl.slots[i];
            if (argument.data == nullptr) {
                lastError_ = "No buffer for argument '" + feature->name + "'";
                return GraphStatus::missingArgument;
            }
            if (slot.reuse(argument.data, [&](const Slot::Binding& b) { return b.size == argument.size; })) continue;
            auto shape = shapeOver(*feature, argument.size);
            if (!shape) {
                lastError_ = "Buffer of argument '" + feature->name + "' holds " + std::to_string(argument.size) +
                             " bytes, too few for " + shapeText(feature->shape);
                return GraphStatus::argumentTooSmall;
            }
            slot.bind(argument.data, argument.size,
                      Tensor::borrow(argument.data, std::move(*shape), feature->dataType));
        }
        impl.workspace.reset();
        RunContext context{graph_->singleThread_ ? Compute::singleThread() : Compute::allCores(), impl.workspace};
        graph_->program_->run(context, impl);
        lastError_.clear();
        return GraphStatus::success;
    } catch (const std::exception& e) {
        try {
            lastError_ = e.what();
        } catch (...) {}
    } catch (...) {
        lastError_.clear();
    }
    return impl.failure == GraphStatus::success ? GraphStatus::executionFailed : impl.failure;
}

}  // namespace quillmere::runtime
