#pragma once

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/PreparedLinear.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonwright::networks {

using quillmere::runtime::DataType;
using quillmere::runtime::GgufValue;
using quillmere::runtime::Shape;
using quillmere::runtime::Tensor;

// Hyper-parameters as the weight file stores them, in the order they are written.
using Metadata = std::vector<std::pair<std::string, GgufValue>>;
using TensorMap = std::map<std::string, Tensor, std::less<>>;

// The weights and hyper-parameters one network is built from: a model folder's weight file, or
// tensors held in memory (a benchmark builds a full-size network without writing gigabytes).
// Every lookup checks what it finds; a missing or unfit entry raises RuntimeError naming the
// architecture and the key or tensor, so a converter's mistake reads plainly in the load error.
class NetworkWeights {
public:
    NetworkWeights(const quillmere::runtime::GgufFile& file, std::string architecture);
    NetworkWeights(TensorMap tensors, const Metadata& metadata, std::string architecture);

    const std::string& architecture() const noexcept { return architecture_; }

    // Whether an optional hyper-parameter is present.
    bool hasValue(std::string_view key) const { return find(key) != nullptr; }
    // Required hyper-parameters (featureMismatch when missing or of another kind).
    std::int64_t integer(std::string_view key) const;
    double real(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::string text(std::string_view key) const;
    std::vector<std::int64_t> integers(std::string_view key) const;
    // An optional weight precision ("float32", "float16" or "int8"): none when the key is absent,
    // an unfit load ("unknown weight precision") for any other text.
    std::optional<quillmere::runtime::WeightPrecision> weightPrecision(std::string_view key) const;

    bool hasTensor(std::string_view name) const;
    // The tensor of that name with exactly that shape, float32 or float16 (missingTensor when
    // absent, featureMismatch for another shape or element type). Views of the file's mapping.
    Tensor tensor(std::string_view name, const Shape& shape) const;
    std::optional<Tensor> optionalTensor(std::string_view name, const Shape& shape) const;
    // The same as dense float32 values (small tensors: norms, biases, filters).
    std::vector<float> floats(std::string_view name, const Shape& shape) const;

    [[noreturn]] void unfit(const std::string& message) const;

private:
    const GgufValue* find(std::string_view key) const;
    std::optional<Tensor> lookup(std::string_view name) const;

    const quillmere::runtime::GgufFile* file_ = nullptr;
    TensorMap tensors_;
    std::map<std::string, GgufValue, std::less<>> metadata_;
    std::string architecture_;
};

// Checks that the model declares a feature the network computes: its role, element type and a
// shape whose dimensions match `pattern` wherever the pattern has a size (-1 in the pattern
// accepts a fixed or a flexible dimension).
void expectFeature(const NetworkWeights& weights, const quillmere::runtime::ModelDescription& description,
                   const std::string& name, quillmere::runtime::FeatureRole role, DataType type, const Shape& pattern);

// A weight precision as its hyper-parameter stores it ("float32", "float16", "int8").
GgufValue precisionValue(quillmere::runtime::WeightPrecision precision);

// Dense float32 values of a float32 or float16 tensor.
std::vector<float> floatValues(const Tensor& tensor);

}  // namespace sonwright::networks
