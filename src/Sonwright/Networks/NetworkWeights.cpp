#include "Sonwright/Networks/NetworkWeights.hpp"

#include "Platform/ModelRuntime/RuntimeError.hpp"

namespace sonwright::networks {

using quillmere::runtime::RuntimeError;

NetworkWeights::NetworkWeights(const quillmere::runtime::GgufFile& file, std::string architecture)
    : file_(&file), architecture_(std::move(architecture)) {}

NetworkWeights::NetworkWeights(TensorMap tensors, const Metadata& metadata, std::string architecture)
    : tensors_(std::move(tensors)), architecture_(std::move(architecture)) {
    for (const auto& [key, value] : metadata) metadata_[key] = value;
}

void NetworkWeights::unfit(const std::string& message) const {
    throw RuntimeError(RuntimeError::Kind::featureMismatch, architecture_ + ": " + message);
}

const GgufValue* NetworkWeights::find(std::string_view key) const {
    if (file_) return file_->find(key);
    auto it = metadata_.find(key);
    return it == metadata_.end() ? nullptr : &it->second;
}

namespace {

template <class Read>
auto readValue(const NetworkWeights& weights, const GgufValue* value, std::string_view key, const char* kind,
               Read&& read) {
    if (!value) weights.unfit("missing hyper-parameter '" + std::string(key) + "'");
    try {
        return read(*value);
    } catch (const RuntimeError&) {
        weights.unfit("hyper-parameter '" + std::string(key) + "' is not " + kind);
    }
}

}  // namespace

std::int64_t NetworkWeights::integer(std::string_view key) const {
    return readValue(*this, find(key), key, "an integer", [](const GgufValue& v) { return v.asInt64(); });
}

double NetworkWeights::real(std::string_view key) const {
    return readValue(*this, find(key), key, "a number", [](const GgufValue& v) { return v.asDouble(); });
}

bool NetworkWeights::boolean(std::string_view key) const {
    return readValue(*this, find(key), key, "a boolean", [](const GgufValue& v) { return v.asBool(); });
}

std::optional<quillmere::runtime::WeightPrecision> NetworkWeights::weightPrecision(std::string_view key) const {
    if (!hasValue(key)) return std::nullopt;
    const auto name = text(key);
    const auto precision = quillmere::runtime::weightPrecisionNamed(name);
    if (!precision) unfit("unknown weight precision '" + name + "' (float32, float16 or int8)");
    return precision;
}

std::string NetworkWeights::text(std::string_view key) const {
    return readValue(*this, find(key), key, "a string", [](const GgufValue& v) { return v.asString(); });
}

std::vector<std::int64_t> NetworkWeights::integers(std::string_view key) const {
    return readValue(*this, find(key), key, "a list of integers", [](const GgufValue& v) { return v.asInt64Array(); });
}

std::optional<Tensor> NetworkWeights::lookup(std::string_view name) const {
    if (file_) return file_->tensor(name);
    auto it = tensors_.find(name);
    if (it == tensors_.end()) return std::nullopt;
    return it->second;
}

bool NetworkWeights::hasTensor(std::string_view name) const {
    if (file_) return file_->findTensor(name) != nullptr;
    return tensors_.find(name) != tensors_.end();
}

std::optional<Tensor> NetworkWeights::optionalTensor(std::string_view name, const Shape& shape) const {
    auto found = lookup(name);
    if (!found) return std::nullopt;
    if (found->dataType() != DataType::float32 && found->dataType() != DataType::float16) {
        unfit("tensor '" + std::string(name) + "' must be float32 or float16, got " +
              std::string(quillmere::runtime::dataTypeName(found->dataType())));
    }
    if (found->shape() != shape) {
        unfit("tensor '" + std::string(name) + "' must have shape " + quillmere::runtime::shapeText(shape) + ", got " +
              quillmere::runtime::shapeText(found->shape()));
    }
    return found;
}

Tensor NetworkWeights::tensor(std::string_view name, const Shape& shape) const {
    if (auto found = optionalTensor(name, shape)) return *found;
    throw RuntimeError(RuntimeError::Kind::missingTensor, architecture_ + ": missing weight '" + std::string(name) +
                                                              "' " + quillmere::runtime::shapeText(shape));
}

std::vector<float> NetworkWeights::floats(std::string_view name, const Shape& shape) const {
    return floatValues(tensor(name, shape));
}

void expectFeature(const NetworkWeights& weights, const quillmere::runtime::ModelDescription& description,
                   const std::string& name, quillmere::runtime::FeatureRole role, DataType type, const Shape& pattern) {
    using quillmere::runtime::FeatureRole;
    const auto* feature = role == FeatureRole::input    ? description.input(name)
                          : role == FeatureRole::output ? description.output(name)
                                                        : description.state(name);
    const char* roleName = role == FeatureRole::input ? "input" : role == FeatureRole::output ? "output" : "state";
    const std::string wanted = std::string(quillmere::runtime::dataTypeName(type)) + " " +
                               quillmere::runtime::shapeText(pattern) + " (-1: any size)";
    if (!feature) weights.unfit("needs the " + std::string(roleName) + " '" + name + "', " + wanted);
    bool fits = feature->dataType == type && feature->shape.size() == pattern.size();
    for (std::size_t i = 0; fits && i < pattern.size(); ++i) fits = pattern[i] < 0 || feature->shape[i] == pattern[i];
    if (!fits) {
        weights.unfit("the " + std::string(roleName) + " '" + name + "' must be " + wanted + ", is declared " +
                      std::string(quillmere::runtime::dataTypeName(feature->dataType)) + " " +
                      quillmere::runtime::shapeText(feature->shape));
    }
}

std::vector<float> floatValues(const Tensor& tensor) {
    if (tensor.dataType() == DataType::float32 && tensor.isContiguous()) {
        const float* data = tensor.data<float>();
        return std::vector<float>(data, data + tensor.count());
    }
    const Tensor dense = tensor.converted(DataType::float32);
    const float* data = dense.data<float>();
    return std::vector<float>(data, data + dense.count());
}

GgufValue precisionValue(quillmere::runtime::WeightPrecision precision) {
    return GgufValue::ofString(std::string(quillmere::runtime::weightPrecisionName(precision)));
}

}  // namespace sonwright::networks
