#include "Platform/ModelRuntime/ModelDescription.hpp"

#include "Platform/ModelRuntime/Gguf.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace quillmere::runtime {

namespace {

[[noreturn]] void malformed(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::malformedFile, "Invalid model description: " + message);
}

std::vector<std::string> namesAt(const GgufFile& file, const char* key, bool required) {
    const auto* value = file.find(key);
    if (!value) {
        if (required) malformed(std::string("missing ") + key);
        return {};
    }
    try {
        return value->asStringArray();
    } catch (const RuntimeError&) {
        malformed(std::string(key) + " is not a list of names");
    }
}

FeatureDescription readFeature(const GgufFile& file, const std::string& name, FeatureRole role) {
    FeatureDescription feature;
    feature.name = name;
    feature.role = role;
    const std::string prefix = "model.feature." + name;
    const auto* type = file.find(prefix + ".type");
    const auto* shape = file.find(prefix + ".shape");
    if (!type || !shape) malformed("feature '" + name + "' lacks its type or shape");
    try {
        const auto parsed = dataTypeFromName(type->asString());
        if (!parsed) malformed("feature '" + name + "' has unknown element type " + type->asString());
        feature.dataType = *parsed;
        feature.shape = shape->asInt64Array();
    } catch (const RuntimeError& e) {
        if (e.kind() == RuntimeError::Kind::malformedFile) throw;
        malformed("feature '" + name + "' has a malformed type or shape");
    }
    // The fixed dimensions must make a tensor that can be addressed at all (a state is
    // allocated from them and a graph sizes buffers by them).
    std::int64_t extent = 1;
    for (auto d : feature.shape) {
        if (d < -1) malformed("feature '" + name + "' has dimension " + std::to_string(d));
        if (__builtin_mul_overflow(extent, std::max<std::int64_t>(d, 1), &extent) ||
            extent > std::numeric_limits<std::int64_t>::max() / 8) {
            malformed("feature '" + name + "' has a shape too large to address");
        }
    }
    return feature;
}

}  // namespace

bool FeatureDescription::isFlexible() const noexcept {
    for (auto d : shape) {
        if (d < 0) return true;
    }
    return false;
}

bool FeatureDescription::accepts(const Shape& candidate) const noexcept {
    if (candidate.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] >= 0 && shape[i] != candidate[i]) return false;
    }
    return true;
}

namespace {

const FeatureDescription* named(const std::vector<FeatureDescription>& list, std::string_view name) noexcept {
    for (const auto& f : list) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace

const FeatureDescription* ModelDescription::find(std::string_view name) const noexcept {
    for (const auto* list : {&inputs, &outputs, &states}) {
        if (const auto* f = named(*list, name)) return f;
    }
    return nullptr;
}

const FeatureDescription* ModelDescription::input(std::string_view name) const noexcept { return named(inputs, name); }
const FeatureDescription* ModelDescription::output(std::string_view name) const noexcept {
    return named(outputs, name);
}
const FeatureDescription* ModelDescription::state(std::string_view name) const noexcept { return named(states, name); }

ModelDescription ModelDescription::fromGguf(const GgufFile& file) {
    ModelDescription description;
    try {
        description.architecture = file.architecture();
    } catch (const RuntimeError&) {
        malformed("general.architecture is not a string");
    }
    if (description.architecture.empty()) malformed("missing general.architecture");
    std::set<std::string> seen;
    auto readList = [&](const char* key, FeatureRole role, std::vector<FeatureDescription>& into, bool required) {
        for (const auto& name : namesAt(file, key, required)) {
            if (name.empty() || !seen.insert(name).second)
                malformed("feature name '" + name + "' is empty or repeated");
            into.push_back(readFeature(file, name, role));
        }
    };
    readList("model.inputs", FeatureRole::input, description.inputs, true);
    readList("model.outputs", FeatureRole::output, description.outputs, true);
    readList("model.states", FeatureRole::state, description.states, false);
    if (file.has("model.arguments")) {
        description.arguments = namesAt(file, "model.arguments", true);
        for (const auto& name : description.arguments) {
            if (!name.empty() && !seen.count(name)) malformed("argument '" + name + "' is not a declared feature");
        }
    } else {
        for (const auto* list : {&description.inputs, &description.outputs, &description.states}) {
            for (const auto& f : *list) description.arguments.push_back(f.name);
        }
    }
    return description;
}

void ModelDescription::writeTo(GgufWriter& writer) const {
    writer.setString("general.architecture", architecture);
    auto names = [](const std::vector<FeatureDescription>& list) {
        std::vector<std::string> out;
        for (const auto& f : list) out.push_back(f.name);
        return out;
    };
    writer.set("model.inputs", GgufValue::ofStrings(names(inputs)));
    writer.set("model.outputs", GgufValue::ofStrings(names(outputs)));
    if (!states.empty()) writer.set("model.states", GgufValue::ofStrings(names(states)));
    if (!arguments.empty()) writer.set("model.arguments", GgufValue::ofStrings(arguments));
    for (const auto* list : {&inputs, &outputs, &states}) {
        for (const auto& f : *list) {
            writer.setString("model.feature." + f.name + ".type", std::string(dataTypeName(f.dataType)));
            writer.set("model.feature." + f.name + ".shape", GgufValue::ofInt64s(f.shape));
        }
    }
}

}  // namespace quillmere::runtime
