#pragma once

#include "Platform/ModelRuntime/Program.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::runtime {

class GgufFile;

// Builds a model's program from its weight file and declared features. It checks that the
// weights and features are the ones it needs and raises RuntimeError otherwise.
using ArchitectureFactory =
    std::function<std::shared_ptr<const Program>(const GgufFile& weights, const ModelDescription& description)>;

// Architectures by the name a model.gguf gives in "general.architecture". Each subsystem that
// runs a network registers its architecture before loading models of it.
class ArchitectureRegistry {
public:
    // The process-wide registry, holding the runtime's own reference architecture.
    static ArchitectureRegistry& shared();

    // Registers or replaces an architecture.
    void add(std::string name, ArchitectureFactory factory);
    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;
    // RuntimeError(unknownArchitecture) when nobody registered the name.
    std::shared_ptr<const Program> build(const GgufFile& weights, const ModelDescription& description) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ArchitectureFactory, std::less<>> factories_;
};

// The reference architecture "reference.mlp", small enough to build in a test: a stack of
// dense layers. Metadata "reference.mlp.layers" (count, default 1) and
// "reference.mlp.activation" (between layers: identity, relu, relu6, silu, elu, tanh, sigmoid;
// default relu); tensors "layers.{i}.weight" [out, in] and "layers.{i}.bias" [out].
// Features: input "input" float32 [rows, in] (rows may be flexible), output "output" float32 or float16
// [rows, out]; an optional state "memory" float32 [out] is added to every output row and then
// replaced by the last output row.
void registerReferenceArchitecture(ArchitectureRegistry& registry);

}  // namespace quillmere::runtime
