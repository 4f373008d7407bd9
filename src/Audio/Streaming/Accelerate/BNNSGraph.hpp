#pragma once

#include "Platform/ModelRuntime/CompiledGraph.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// The decoder's CPU graphs: a compiled-model folder compiled once into an immutable graph with
// named, numbered arguments, and runners that each own an execution context with its own scratch
// and execute it over caller-owned buffers given by position. A thin layer over the model
// runtime's graph interface that adds the decoder's timing line, errors and status codes.
namespace quillmere {

class BNNSGraphError : public std::runtime_error {
public:
    enum class Kind { compilationFailed, configFailed, executionFailed, contextFailed };

    static BNNSGraphError compilationFailed(const std::string& path) {
        return {Kind::compilationFailed, "BNNS compilation failed for: " + path};
    }
    static BNNSGraphError configFailed(const std::string& text) {
        return {Kind::configFailed, "BNNS configuration failed: " + text};
    }
    static BNNSGraphError executionFailed(const std::string& text) {
        return {Kind::executionFailed, "BNNS execution failed: " + text};
    }
    static BNNSGraphError contextFailed() { return {Kind::contextFailed, "BNNS context creation failed"}; }

    Kind kind() const noexcept { return kind_; }

private:
    BNNSGraphError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

// A compiled graph: immutable, shared by every runner made from it.
class BNNSCompiledGraph {
public:
    // Compiles the folder and writes the line "⏱️  <folder name>: compile=<ms>ms, args=<count>".
    // BNNSGraphError::compilationFailed (naming the full path) when the folder does not compile.
    BNNSCompiledGraph(const std::filesystem::path& modelcPath, bool singleThread);
    explicit BNNSCompiledGraph(std::shared_ptr<const runtime::CompiledGraph> graph) : graph_(std::move(graph)) {}

    // The graph of one of the model's further entries, sharing this one's weights; null when the
    // model offers no entry of that name.
    std::shared_ptr<const BNNSCompiledGraph> entry(std::string_view name) const {
        auto graph = graph_->entry(name);
        return graph ? std::make_shared<const BNNSCompiledGraph>(std::move(graph)) : nullptr;
    }

    std::int64_t argumentCount() const noexcept { return graph_->argumentCount(); }
    // Argument name to position; an unnamed argument has no entry, a repeated name keeps its later position.
    const std::map<std::string, std::int64_t, std::less<>>& positions() const noexcept { return graph_->positions(); }
    const std::shared_ptr<const runtime::CompiledGraph>& graph() const noexcept { return graph_; }

private:
    std::shared_ptr<const runtime::CompiledGraph> graph_;
};

// Runs a graph: its own context and scratch, one execution at a time. Keeps its graph alive.
class BNNSGraphRunner {
public:
    // BNNSGraphError::contextFailed, or configFailed when its scratch cannot be allocated.
    explicit BNNSGraphRunner(std::shared_ptr<const BNNSCompiledGraph> compiledGraph);

    std::int64_t argumentCount() const noexcept { return compiledGraph_->argumentCount(); }
    std::size_t workspaceSize() const noexcept { return context_->workspaceSize(); }
    // The position of a name the graph defines. A name it does not define is a mismatch between
    // the caller and the model folder: BNNSGraphError::configFailed with "BNNSGraphRunner: unknown
    // argument name '<name>'. Known: [<sorted quoted names>]".
    std::int64_t position(std::string_view name) const;
    // Runs over `argumentCount()` arguments by position; 0 on success, another status otherwise.
    // The reason of the last failure is `lastError()`.
    std::int32_t execute(const runtime::GraphArgument* arguments) noexcept;
    const std::string& lastError() const noexcept { return context_->lastError(); }

private:
    std::shared_ptr<const BNNSCompiledGraph> compiledGraph_;
    std::unique_ptr<runtime::GraphContext> context_;
};

}  // namespace quillmere
