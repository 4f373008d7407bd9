#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::runtime {

struct LoadedModel;
class Program;

// One argument of a graph execution: the caller's buffer and its size in bytes.
struct GraphArgument {
    void* data = nullptr;
    std::size_t size = 0;
};

// Status of GraphContext::execute.
enum class GraphStatus : std::int32_t {
    success = 0,
    missingArgument = 1,   // a named argument's buffer is null
    argumentTooSmall = 2,  // a buffer is smaller than its feature needs
    executionFailed = 3,   // the computation itself failed (see lastError())
};

// The CPU-graph interface: a compiled-model folder compiled once into an immutable graph whose
// arguments (inputs, outputs and states, in the order the model declares) have names and
// positions. Share it freely; run it through GraphContexts.
class CompiledGraph {
public:
    // RuntimeError as for a model load; the message names the folder.
    static std::shared_ptr<const CompiledGraph> compile(const std::filesystem::path& folder, bool singleThread);
    ~CompiledGraph();

    std::int64_t argumentCount() const noexcept { return static_cast<std::int64_t>(arguments_.size()); }
    // Names by position ("" for an unnamed position).
    const std::vector<std::string>& argumentNames() const noexcept { return arguments_; }
    // Name to position; a name given twice keeps its later position.
    const std::map<std::string, std::int64_t, std::less<>>& positions() const noexcept { return positions_; }
    std::optional<std::int64_t> position(std::string_view name) const;
    bool singleThread() const noexcept { return singleThread_; }
    const ModelDescription& description() const noexcept;
    // The graph of one of the model's further entries (ProgramEntry), sharing this graph's
    // weights and thread choice; null when the model offers no entry of that name.
    std::shared_ptr<const CompiledGraph> entry(std::string_view name) const;

private:
    friend class GraphContext;
    CompiledGraph() = default;
    void bindArguments(const std::string& source);
    std::shared_ptr<const LoadedModel> loaded_;
    // The computation and features this graph runs: the model's own, or those of an entry.
    std::shared_ptr<const Program> program_;
    std::shared_ptr<const ModelDescription> description_;
    std::vector<std::string> arguments_;
    std::map<std::string, std::int64_t, std::less<>> positions_;
    std::vector<const FeatureDescription*> features_;  // per position, null when unnamed
    bool singleThread_ = false;
};

// An execution context over a graph with its own workspace: one user at a time; make one per
// thread or per decoder. Keeps its graph alive.
class GraphContext {
public:
    explicit GraphContext(std::shared_ptr<const CompiledGraph> graph);
    ~GraphContext();
    GraphContext(const GraphContext&) = delete;
    GraphContext& operator=(const GraphContext&) = delete;

    const CompiledGraph& graph() const noexcept { return *graph_; }
    std::int64_t argumentCount() const noexcept { return graph_->argumentCount(); }
    // Bytes of scratch the context reserved up front.
    std::size_t workspaceSize() const noexcept;

    // Runs the graph over `argumentCount()` arguments given by position: inputs are read,
    // outputs written and states read and updated in place, all in the caller's buffers. An
    // input with a flexible dimension takes its size from the buffer size. Never throws; after a
    // failure lastError() says what happened.
    GraphStatus execute(const GraphArgument* arguments) noexcept;
    const std::string& lastError() const noexcept { return lastError_; }

private:
    struct Impl;
    std::shared_ptr<const CompiledGraph> graph_;
    std::unique_ptr<Impl> impl_;
    std::string lastError_;
};

}  // namespace quillmere::runtime
