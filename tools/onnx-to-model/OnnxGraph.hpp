#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere::onnx {

class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A constant tensor of the graph: float32 values, or int64 values for shape arithmetic.
struct ConstantTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> floats;
    std::vector<std::int64_t> integers;
};

struct Node {
    std::string op;
    std::string name;
    std::vector<std::string> inputs, outputs;
    std::map<std::string, std::vector<std::int64_t>> integerAttributes;  // ints and single ints
    std::map<std::string, std::string> stringAttributes;
};

// The nodes and constants of an ONNX graph, read through the ONNX protobuf classes. Names
// lose the prefix an exporter's inliner puts before "__", so a branch's constants read by their
// network names ("encoder.0.reparam_conv.weight").
class Graph {
public:
    // The whole model's graph, its sub-graphs' nodes listed after the node that holds them.
    static Graph load(const std::filesystem::path& path);
    // The branch of the top-level `If` that runs when the graph input `sr` equals the rate.
    static Graph sampleRateBranch(const std::filesystem::path& path, std::int64_t sampleRate);

    const std::vector<Node>& nodes() const { return nodes_; }
    const ConstantTensor* constant(const std::string& name) const;
    // Nodes of one operator type in graph order.
    std::vector<const Node*> nodesOf(const std::string& op) const;

private:
    std::vector<Node> nodes_;
    std::map<std::string, ConstantTensor> constants_;
};

}  // namespace quillmere::onnx
