#pragma once

#include "Platform/ModelRuntime/Half.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::runtime {

// Element types. The raw values encode a class (0x10000 floating point, 0x20000 integer) and
// the width in bits, so they stay stable in logs and files.
enum class DataType : std::int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
    int64 = 0x20000 | 64,
};

std::size_t elementSize(DataType type) noexcept;
// "float16", "float32", "float64", "int32", "int64".
std::string_view dataTypeName(DataType type) noexcept;
std::optional<DataType> dataTypeFromName(std::string_view name) noexcept;

template <class T>
constexpr DataType dataTypeOf();
template <>
constexpr DataType dataTypeOf<float>() {
    return DataType::float32;
}
template <>
constexpr DataType dataTypeOf<double>() {
    return DataType::float64;
}
template <>
constexpr DataType dataTypeOf<Half>() {
    return DataType::float16;
}
template <>
constexpr DataType dataTypeOf<std::uint16_t>() {
    return DataType::float16;
}
template <>
constexpr DataType dataTypeOf<std::int32_t>() {
    return DataType::int32;
}
template <>
constexpr DataType dataTypeOf<std::int64_t>() {
    return DataType::int64;
}

using Shape = std::vector<std::int64_t>;
using Strides = std::vector<std::int64_t>;

// Storage is aligned to this many bytes unless a caller asks for more.
inline constexpr std::size_t kTensorAlignment = 64;

// Row-major strides, in elements, of a dense array of the shape.
Strides contiguousStrides(std::span<const std::int64_t> shape);
// Product of the dimensions (1 for a rank-0 shape).
std::int64_t elementCount(std::span<const std::int64_t> shape);
// "[1, 80, 3000]".
std::string shapeText(std::span<const std::int64_t> shape);

// Aligned heap block released with std::free. Throws RuntimeError(allocationFailed).
void* allocateAligned(std::size_t bytes, std::size_t alignment = kTensorAlignment);

// A multi-dimensional array: element type, shape and element strides over a block of storage.
// Strides are per dimension, in elements, and never assumed dense: every operation honours
// them. A stride may be 0 (a broadcast view); strides are never negative.
//
// Copying a Tensor is cheap: copies share the storage (like a reference-counted array object).
// Views share it as well and keep it alive; borrowed storage is never freed by the tensor, and
// its owner must outlive every tensor made over it.
class Tensor {
public:
    // No storage, rank 0, float32. hasStorage() is false.
    Tensor() = default;

    // Dense (row-major) tensor with new aligned storage, cleared to zero when asked.
    static Tensor allocate(Shape shape, DataType type, bool zeroClear = true);
    // New aligned storage laid out with the given strides (for padded rows); the block covers
    // the layout's span and at least first stride x first dimension elements, padding included.
    static Tensor allocate(Shape shape, DataType type, Strides strides, bool zeroClear = true,
                           std::size_t alignment = kTensorAlignment);
    // Over storage the caller keeps alive; nothing is freed. Strides default to dense.
    // `storageBytes` is the size of the block from `data` on, which bounds later views; 0 means
    // just what the layout reaches.
    static Tensor borrow(void* data, Shape shape, DataType type, Strides strides = {}, std::size_t storageBytes = 0);
    // Over storage the tensor takes over: `release` runs once when the last tensor sharing it
    // goes away (for example std::free for a block from allocateAligned).
    static Tensor adopt(void* data, Shape shape, DataType type, Strides strides, std::function<void(void*)> release,
                        std::size_t storageBytes = 0);
    // Dense tensor holding a copy of the values.
    template <class T>
    static Tensor fromValues(Shape shape, std::span<const T> values);
    template <class T>
    static Tensor fromValues(Shape shape, std::initializer_list<T> values) {
        return fromValues<T>(std::move(shape), std::span<const T>(values.begin(), values.size()));
    }

    bool hasStorage() const noexcept { return storage_ != nullptr; }
    DataType dataType() const noexcept { return type_; }
    std::size_t elementBytes() const noexcept { return elementSize(type_); }
    const Shape& shape() const noexcept { return shape_; }
    const Strides& strides() const noexcept { return strides_; }
    std::size_t rank() const noexcept { return shape_.size(); }
    // Dimension or stride of an axis; a negative axis counts from the end.
    std::int64_t dim(std::int64_t axis) const;
    std::int64_t stride(std::int64_t axis) const;
    // Number of elements (product of the dimensions).
    std::int64_t count() const noexcept { return elementCount(shape_); }
    // Elements the layout reaches: largest offset + 1, 0 when a dimension is 0.
    std::int64_t span() const noexcept;
    // Dense row-major strides (every dimension of size 1 may carry any stride).
    bool isContiguous() const noexcept;
    // Whether two tensors use the same storage block.
    bool sharesStorageWith(const Tensor& other) const noexcept { return storage_ && storage_ == other.storage_; }
    // Bytes from this tensor's first element to the end of its storage.
    std::size_t availableBytes() const noexcept;

    void* data() const noexcept;
    template <class T>
    T* data() const {
        checkType(dataTypeOf<T>());
        return static_cast<T*>(data());
    }
    // Element at an index list (one per dimension), bounds checked.
    template <class T>
    T& at(std::initializer_list<std::int64_t> index) const {
        checkType(dataTypeOf<T>());
        return *reinterpret_cast<T*>(static_cast<char*>(data()) + elementOffset(index) * elementBytes());
    }
    std::int64_t elementOffset(std::span<const std::int64_t> index) const;
    std::int64_t elementOffset(std::initializer_list<std::int64_t> index) const {
        return elementOffset(std::span<const std::int64_t>(index.begin(), index.size()));
    }

    // Views share the storage without copying. Each checks that it stays inside the storage
    // and throws RuntimeError(invalidShape) otherwise.
    Tensor view(std::int64_t offsetElements, Shape shape, Strides strides = {}) const;
    Tensor slice(std::int64_t axis, std::int64_t start, std::int64_t length) const;
    Tensor select(std::int64_t axis, std::int64_t index) const;  // drops the axis
    Tensor permuted(std::span<const std::int64_t> order) const;
    Tensor permuted(std::initializer_list<std::int64_t> order) const {
        return permuted(std::span<const std::int64_t>(order.begin(), order.size()));
    }
    Tensor transposed(std::int64_t axisA, std::int64_t axisB) const;
    // Same elements, new shape; needs a dense tensor (one -1 dimension is inferred).
    Tensor reshaped(Shape shape) const;
    // Dimension 1 axes broadcast to the target shape with stride 0 (numpy rules).
    Tensor broadcastTo(const Shape& shape) const;
    // Same storage reinterpreted element by element is not offered: types change by copying.

    // A dense copy with its own storage; `contiguous()` returns *this when already dense.
    Tensor clone() const;
    Tensor contiguous() const;
    // Copies the elements of a tensor of the same shape; strides may differ. Converts between
    // element types (float16 <-> float32 and so on, integers by value).
    void copyFrom(const Tensor& source);
    // Every element set to the value (converted to the element type).
    void fill(double value);
    // Copy converted to another element type.
    Tensor converted(DataType type) const;

    // Element values widened to double / float in row-major order (for tests and tools).
    std::vector<double> toDoubles() const;
    std::vector<float> toFloats() const;

private:
    struct Storage;
    void checkType(DataType expected) const;
    Tensor makeView(std::int64_t offsetElements, Shape shape, Strides strides) const;

    std::shared_ptr<Storage> storage_;
    std::size_t byteOffset_ = 0;
    DataType type_ = DataType::float32;
    Shape shape_;
    Strides strides_;
};

template <class T>
Tensor Tensor::fromValues(Shape shape, std::span<const T> values) {
    if (elementCount(shape) != static_cast<std::int64_t>(values.size())) {
        throw RuntimeError(RuntimeError::Kind::invalidShape, "Value count " + std::to_string(values.size()) +
                                                                 " does not match shape " + shapeText(shape));
    }
    Tensor tensor = allocate(std::move(shape), dataTypeOf<T>(), false);
    T* out = tensor.data<T>();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    return tensor;
}

}  // namespace quillmere::runtime
