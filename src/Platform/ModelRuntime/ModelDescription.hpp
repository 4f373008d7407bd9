#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::runtime {

class GgufFile;
class GgufWriter;

enum class FeatureRole { input, output, state };

// One named input, output or state of a model: element type and shape, where a dimension of
// -1 is flexible (any size, fixed per call).
struct FeatureDescription {
    std::string name;
    FeatureRole role = FeatureRole::input;
    DataType dataType = DataType::float32;
    Shape shape;

    bool isFlexible() const noexcept;
    bool accepts(const Shape& candidate) const noexcept;
};

// What a compiled-model folder declares about its model (the metadata of its model.gguf).
struct ModelDescription {
    std::string architecture;
    std::vector<FeatureDescription> inputs, outputs, states;
    // The CPU-graph argument order, by feature name ("" marks an unnamed slot). Defaults to
    // inputs, then outputs, then states.
    std::vector<std::string> arguments;

    const FeatureDescription* find(std::string_view name) const noexcept;
    const FeatureDescription* input(std::string_view name) const noexcept;
    const FeatureDescription* output(std::string_view name) const noexcept;
    const FeatureDescription* state(std::string_view name) const noexcept;

    // Reads and checks the description from a weight file's metadata; a missing or malformed
    // entry raises RuntimeError(malformedFile).
    static ModelDescription fromGguf(const GgufFile& file);
    void writeTo(GgufWriter& writer) const;
};

}  // namespace quillmere::runtime
