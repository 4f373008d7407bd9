#include "onnx-to-model/OnnxGraph.hpp"

#include <onnx/onnx-ml.pb.h>

#include <cstring>
#include <fstream>

namespace quillmere::onnx {

namespace {

std::string networkName(const std::string& name) {
    const auto cut = name.rfind("__");
    return cut == std::string::npos ? name : name.substr(cut + 2);
}

template <class T>
std::vector<T> rawValues(const std::string& raw, std::size_t count, const std::string& name) {
    if (raw.size() != count * sizeof(T)) throw ConversionError("constant " + name + " holds the wrong number of bytes");
    std::vector<T> values(count);
    if (count) std::memcpy(values.data(), raw.data(), raw.size());
    return values;
}

ConstantTensor readTensor(const ::onnx::TensorProto& t) {
    ConstantTensor c;
    std::size_t count = 1;
    for (auto d : t.dims()) {
        if (d < 0 || d > (std::int64_t{1} << 32)) throw ConversionError("constant " + t.name() + " has a bad shape");
        c.shape.push_back(d);
        count *= static_cast<std::size_t>(d);
    }
    if (t.has_data_location() && t.data_location() == ::onnx::TensorProto::EXTERNAL) {
        throw ConversionError("constant " + t.name() + " lives in an external file, which is not read");
    }
    if (t.data_type() == ::onnx::TensorProto::FLOAT) {
        c.floats = t.raw_data().empty() ? std::vector<float>(t.float_data().begin(), t.float_data().end())
                                        : rawValues<float>(t.raw_data(), count, t.name());
        if (c.floats.size() != count) throw ConversionError("constant " + t.name() + " has the wrong number of values");
    } else if (t.data_type() == ::onnx::TensorProto::INT64) {
        c.integers = t.raw_data().empty() ? std::vector<std::int64_t>(t.int64_data().begin(), t.int64_data().end())
                                          : rawValues<std::int64_t>(t.raw_data(), count, t.name());
    }
    return c;
}

class Reader {
public:
    void addGraph(const ::onnx::GraphProto& graph) {
        for (const auto& init : graph.initializer()) constants_[networkName(init.name())] = readTensor(init);
        for (const auto& n : graph.node()) {
            Node node;
            node.op = n.op_type();
            node.name = networkName(n.name());
            for (const auto& i : n.input()) node.inputs.push_back(networkName(i));
            for (const auto& o : n.output()) node.outputs.push_back(networkName(o));
            for (const auto& a : n.attribute()) {
                if (a.type() == ::onnx::AttributeProto::INTS) {
                    node.integerAttributes[a.name()].assign(a.ints().begin(), a.ints().end());
                } else if (a.type() == ::onnx::AttributeProto::INT) {
                    node.integerAttributes[a.name()] = {a.i()};
                } else if (a.type() == ::onnx::AttributeProto::STRING) {
                    node.stringAttributes[a.name()] = a.s();
                } else if (a.type() == ::onnx::AttributeProto::TENSOR && node.op == "Constant" &&
                           !node.outputs.empty()) {
                    constants_[node.outputs.front()] = readTensor(a.t());
                }
            }
            nodes_.push_back(std::move(node));
            for (const auto& a : n.attribute()) {
                if (a.type() == ::onnx::AttributeProto::GRAPH) addGraph(a.g());
            }
        }
    }

    std::vector<Node> nodes_;
    std::map<std::string, ConstantTensor> constants_;
};

::onnx::ModelProto parse(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConversionError("cannot open " + path.string());
    ::onnx::ModelProto model;
    if (!model.ParseFromIstream(&in)) throw ConversionError(path.string() + " is no ONNX model");
    return model;
}

}  // namespace

Graph Graph::load(const std::filesystem::path& path) {
    Reader reader;
    reader.addGraph(parse(path).graph());
    Graph graph;
    graph.nodes_ = std::move(reader.nodes_);
    graph.constants_ = std::move(reader.constants_);
    return graph;
}

Graph Graph::sampleRateBranch(const std::filesystem::path& path, std::int64_t sampleRate) {
    const auto model = parse(path);
    const auto& top = model.graph();
    std::map<std::string, std::int64_t> scalars;
    std::map<std::string, const ::onnx::NodeProto*> producers;
    for (const auto& n : top.node()) {
        for (const auto& o : n.output()) producers[o] = &n;
        if (n.op_type() == "Constant" && n.output_size() == 1) {
            for (const auto& a : n.attribute()) {
                if (a.type() != ::onnx::AttributeProto::TENSOR) continue;
                auto c = readTensor(a.t());
                if (c.integers.size() == 1) scalars[n.output(0)] = c.integers.front();
            }
        }
    }
    for (const auto& n : top.node()) {
        if (n.op_type() != "If" || n.input_size() != 1) continue;
        auto equal = producers.find(n.input(0));
        if (equal == producers.end() || equal->second->op_type() != "Equal" || equal->second->input_size() != 2)
            continue;
        const auto& e = *equal->second;
        const std::string other = e.input(0) == "sr" ? e.input(1) : e.input(1) == "sr" ? e.input(0) : "";
        auto rate = scalars.find(other);
        if (rate == scalars.end()) continue;
        const std::string branch = rate->second == sampleRate ? "then_branch" : "else_branch";
        for (const auto& a : n.attribute()) {
            if (a.name() != branch) continue;
            Reader reader;
            reader.addGraph(a.g());
            Graph graph;
            graph.nodes_ = std::move(reader.nodes_);
            graph.constants_ = std::move(reader.constants_);
            return graph;
        }
    }
    throw ConversionError("no branch on the sample rate input 'sr' in " + path.string());
}

const ConstantTensor* Graph::constant(const std::string& name) const {
    auto it = constants_.find(name);
    return it == constants_.end() ? nullptr : &it->second;
}

std::vector<const Node*> Graph::nodesOf(const std::string& op) const {
    std::vector<const Node*> found;
    for (const auto& n : nodes_) {
        if (n.op == op) found.push_back(&n);
    }
    return found;
}

}  // namespace quillmere::onnx
