#include "Audio/Streaming/Accelerate/BNNSGraph.hpp"

#include "Sonwright/Shared/AppLogger.hpp"

#include <fmt/format.h>

#include <chrono>
#include <new>

namespace quillmere {
namespace {

const sonwright::AppLogger& compilationLog() {
    static const auto* logger = new sonwright::AppLogger("BNNSGraph", "compilation");  // outlives late loggers at exit
    return *logger;
}

}  // namespace

BNNSCompiledGraph::BNNSCompiledGraph(const std::filesystem::path& modelcPath, bool singleThread) {
    const auto start = std::chrono::steady_clock::now();
    try {
        graph_ = runtime::CompiledGraph::compile(modelcPath, singleThread);
    } catch (const std::exception& error) {
        compilationLog().warning(std::string("⚠️ ") + error.what());
        throw BNNSGraphError::compilationFailed(modelcPath.string());
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    compilationLog().info(fmt::format("⏱️  {}: compile={:.1f}ms, args={}", modelcPath.filename().string(), ms,
                                      graph_->argumentCount()));
}

BNNSGraphRunner::BNNSGraphRunner(std::shared_ptr<const BNNSCompiledGraph> compiledGraph)
    : compiledGraph_(std::move(compiledGraph)) {
    try {
        context_ = std::make_unique<runtime::GraphContext>(compiledGraph_->graph());
    } catch (const runtime::RuntimeError& error) {
        if (error.kind() == runtime::RuntimeError::Kind::allocationFailed) {
            throw BNNSGraphError::configFailed(std::string("Failed to allocate workspace: ") + error.what());
        }
        throw BNNSGraphError::contextFailed();
    } catch (const std::bad_alloc&) {
        throw BNNSGraphError::contextFailed();
    }
}

std::int64_t BNNSGraphRunner::position(std::string_view name) const {
    const auto& positions = compiledGraph_->positions();
    if (const auto it = positions.find(name); it != positions.end()) return it->second;
    std::string known;
    for (const auto& [known_name, position] : positions) {  // the map is sorted by name
        known += (known.empty() ? "\"" : ", \"") + known_name + "\"";
    }
    throw BNNSGraphError::configFailed("BNNSGraphRunner: unknown argument name '" + std::string(name) + "'. Known: [" +
                                       known + "]");
}

std::int32_t BNNSGraphRunner::execute(const runtime::GraphArgument* arguments) noexcept {
    return static_cast<std::int32_t>(context_->execute(arguments));
}

}  // namespace quillmere
