#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"

#include "Platform/ModelRuntime/Gguf.hpp"

namespace quillmere::runtime {

ArchitectureRegistry& ArchitectureRegistry::shared() {
    static ArchitectureRegistry* registry = [] {
        auto* r = new ArchitectureRegistry();
        registerReferenceArchitecture(*r);
        return r;
    }();
    return *registry;
}

void ArchitectureRegistry::add(std::string name, ArchitectureFactory factory) {
    std::lock_guard lock(mutex_);
    factories_[std::move(name)] = std::move(factory);
}

bool ArchitectureRegistry::contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return factories_.find(name) != factories_.end();
}

std::vector<std::string> ArchitectureRegistry::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, factory] : factories_) out.push_back(name);
    return out;
}

std::shared_ptr<const Program> ArchitectureRegistry::build(const GgufFile& weights,
                                                           const ModelDescription& description) const {
    ArchitectureFactory factory;
    {
        std::lock_guard lock(mutex_);
        auto it = factories_.find(description.architecture);
        if (it == factories_.end()) {
            throw RuntimeError(RuntimeError::Kind::unknownArchitecture,
                               "No model architecture named '" + description.architecture + "' is registered");
        }
        factory = it->second;
    }
    auto program = factory(weights, description);
    if (!program) {
        throw RuntimeError(RuntimeError::Kind::unknownArchitecture,
                           "Architecture '" + description.architecture + "' built no program");
    }
    return program;
}

}  // namespace quillmere::runtime
