#include "Sonwright/Networks/FeatureAccess.hpp"

#include "Platform/ModelRuntime/RuntimeError.hpp"

#include <array>

namespace sonwright::networks {

using quillmere::runtime::DataType;
using quillmere::runtime::RuntimeError;
using quillmere::runtime::Tensor;

namespace {

constexpr std::size_t kMaxRank = 16;

// Calls fn(elementOffset) for every element in row-major order.
template <class Fn>
void forEachOffset(const Tensor& tensor, Fn&& fn) {
    const auto rank = tensor.rank();
    if (rank > kMaxRank) {
        throw RuntimeError(RuntimeError::Kind::invalidShape,
                           "Feature of rank " + std::to_string(rank) + " not handled");
    }
    if (tensor.count() == 0) return;
    if (rank == 0 || tensor.isContiguous()) {
        for (std::int64_t i = 0; i < tensor.count(); ++i) fn(i);
        return;
    }
    std::array<std::int64_t, kMaxRank> index{};
    const auto& shape = tensor.shape();
    const auto& strides = tensor.strides();
    std::int64_t offset = 0;
    while (true) {
        fn(offset);
        std::size_t axis = rank;
        while (axis > 0) {
            --axis;
            if (++index[axis] < shape[axis]) {
                offset += strides[axis];
                break;
            }
            offset -= strides[axis] * (shape[axis] - 1);
            index[axis] = 0;
            if (axis == 0) return;
        }
    }
}

void expectType(const Tensor& tensor, DataType type) {
    if (tensor.dataType() != type) {
        throw RuntimeError(RuntimeError::Kind::featureMismatch,
                           "Feature of element type " +
                               std::string(quillmere::runtime::dataTypeName(tensor.dataType())) + " where " +
                               std::string(quillmere::runtime::dataTypeName(type)) + " is needed");
    }
}

}  // namespace

void readFloats(const Tensor& feature, float* out) {
    expectType(feature, DataType::float32);
    const float* base = static_cast<const float*>(feature.data());
    forEachOffset(feature, [&](std::int64_t offset) { *out++ = base[offset]; });
}

void writeFloats(const float* values, const Tensor& feature) {
    expectType(feature, DataType::float32);
    float* base = static_cast<float*>(feature.data());
    forEachOffset(feature, [&](std::int64_t offset) { base[offset] = *values++; });
}

std::int64_t readInteger(const Tensor& feature) {
    if (feature.count() == 0) return 0;
    if (feature.dataType() == DataType::int64) return *static_cast<const std::int64_t*>(feature.data());
    expectType(feature, DataType::int32);
    return *static_cast<const std::int32_t*>(feature.data());
}

void writeInteger(const Tensor& feature, std::int32_t value) {
    expectType(feature, DataType::int32);
    auto* base = static_cast<std::int32_t*>(feature.data());
    forEachOffset(feature, [&](std::int64_t offset) { base[offset] = value; });
}

void writeFloat(const Tensor& feature, float value) {
    expectType(feature, DataType::float32);
    auto* base = static_cast<float*>(feature.data());
    forEachOffset(feature, [&](std::int64_t offset) { base[offset] = value; });
}

}  // namespace sonwright::networks
