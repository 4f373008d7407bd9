#include "Platform/ModelRuntime/Tensor.hpp"

#include "Core/EnumText.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quillmere::runtime {

namespace {

[[noreturn]] void invalidShape(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::invalidShape, message);
}

// No layout may reach past this many elements, so that element offsets times the widest element
// size still fit a signed 64-bit byte count.
constexpr std::int64_t kMaxElements = std::numeric_limits<std::int64_t>::max() / 8;

// Dimensions must be non-negative, and the dense strides of the shape (a 0 dimension counting as
// 1) must be representable: a shape such as [0, 2^40, 2^40] holds no element, yet its strides
// would overflow.
void checkShape(std::span<const std::int64_t> shape) {
    std::int64_t extent = 1;
    for (auto d : shape) {
        if (d < 0) invalidShape("Negative dimension in shape " + shapeText(shape));
        if (__builtin_mul_overflow(extent, std::max<std::int64_t>(d, 1), &extent) || extent > kMaxElements) {
            invalidShape("Tensor too large: " + shapeText(shape));
        }
    }
}

// Largest offset + 1 the layout reaches (0 when a dimension is 0); refuses layouts whose offsets
// overflow.
std::int64_t layoutSpan(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    std::int64_t last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return 0;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        std::int64_t reach = 0;
        if (__builtin_mul_overflow(shape[i] - 1, strides[i], &reach) || __builtin_add_overflow(last, reach, &last) ||
            last >= kMaxElements) {
            invalidShape("Layout of shape " + shapeText(shape) + " reaches too far");
        }
    }
    return last + 1;
}

// Reads element `index` of a run of `type` as double.
double loadAsDouble(const void* base, std::int64_t offset, DataType type) {
    switch (type) {
    case DataType::float16:
        return halfToFloat(static_cast<const std::uint16_t*>(base)[offset]);
    case DataType::float32:
        return static_cast<const float*>(base)[offset];
    case DataType::float64:
        return static_cast<const double*>(base)[offset];
    case DataType::int32:
        return static_cast<const std::int32_t*>(base)[offset];
    case DataType::int64:
        return static_cast<double>(static_cast<const std::int64_t*>(base)[offset]);
    }
    return 0;
}

// Float to integer truncates toward zero and saturates at the type's range; a NaN becomes 0
// (a plain cast of such values is undefined).
template <class Int>
Int toInteger(double value) {
    if (!(value == value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

void storeDouble(void* base, std::int64_t offset, DataType type, double value) {
    switch (type) {
    case DataType::float16:
        static_cast<std::uint16_t*>(base)[offset] = floatToHalf(static_cast<float>(value));
        break;
    case DataType::float32:
        static_cast<float*>(base)[offset] = static_cast<float>(value);
        break;
    case DataType::float64:
        static_cast<double*>(base)[offset] = value;
        break;
    case DataType::int32:
        static_cast<std::int32_t*>(base)[offset] = toInteger<std::int32_t>(value);
        break;
    case DataType::int64:
        static_cast<std::int64_t*>(base)[offset] = toInteger<std::int64_t>(value);
        break;
    }
}

// Element-by-element copy of a strided run; the fixed-size copies compile to plain moves.
template <class Word>
void stridedCopy(const char* src, std::int64_t so, std::int64_t ss, char* dst, std::int64_t dO, std::int64_t ds,
                 std::int64_t n) {
    constexpr auto w = static_cast<std::int64_t>(sizeof(Word));
    for (std::int64_t i = 0; i < n; ++i) std::memcpy(dst + (dO + i * ds) * w, src + (so + i * ss) * w, sizeof(Word));
}

// Calls fn(sourceOffset, destinationOffset, innerCount, sourceInnerStride, destinationInnerStride)
// for every innermost row of the shape.
template <class Fn>
void forEachRow(const Shape& shape, const Strides& a, const Strides& b, Fn&& fn) {
    const std::size_t rank = shape.size();
    if (rank == 0) {
        fn(0, 0, 1, 1, 1);
        return;
    }
    for (auto d : shape) {
        if (d == 0) return;
    }
    const std::int64_t inner = shape[rank - 1];
    std::vector<std::int64_t> index(rank - 1, 0);
    std::int64_t offsetA = 0, offsetB = 0;
    while (true) {
        fn(offsetA, offsetB, inner, a[rank - 1], b[rank - 1]);
        // Odometer over the outer axes, last changing fastest.
        std::size_t axis = rank - 1;
        while (axis > 0) {
            --axis;
            if (++index[axis] < shape[axis]) {
                offsetA += a[axis];
                offsetB += b[axis];
                break;
            }
            offsetA -= a[axis] * (shape[axis] - 1);
            offsetB -= b[axis] * (shape[axis] - 1);
            index[axis] = 0;
            if (axis == 0) return;
        }
        if (rank == 1) return;
    }
}

}  // namespace

struct Tensor::Storage {
    void* data = nullptr;
    std::size_t bytes = 0;
    std::function<void(void*)> release;
    ~Storage() {
        if (release && data) release(data);
    }
};

std::size_t elementSize(DataType type) noexcept {
    switch (type) {
    case DataType::float16:
        return 2;
    case DataType::float32:
        return 4;
    case DataType::float64:
        return 8;
    case DataType::int32:
        return 4;
    case DataType::int64:
        return 8;
    }
    return 4;
}

std::string_view dataTypeName(DataType type) noexcept {
    static constexpr EnumTextTable<DataType, 5> kNames{{
        {DataType::float16, "float16"},
        {DataType::float32, "float32"},
        {DataType::float64, "float64"},
        {DataType::int32, "int32"},
        {DataType::int64, "int64"},
    }};
    return quillmere::enumText(kNames, type, "unknown");
}

std::optional<DataType> dataTypeFromName(std::string_view name) noexcept {
    for (auto type : {DataType::float16, DataType::float32, DataType::float64, DataType::int32, DataType::int64}) {
        if (dataTypeName(type) == name) return type;
    }
    return std::nullopt;
}

Strides contiguousStrides(std::span<const std::int64_t> shape) {
    Strides strides(shape.size());
    std::int64_t running = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = running;
        running *= std::max<std::int64_t>(shape[i], 1);
    }
    return strides;
}

std::int64_t elementCount(std::span<const std::int64_t> shape) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return count;
}

std::string shapeText(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

void* allocateAligned(std::size_t bytes, std::size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    std::size_t rounded = bytes == 0 ? alignment : (bytes + alignment - 1) / alignment * alignment;
    if (rounded < bytes) throw RuntimeError(RuntimeError::Kind::allocationFailed, "Tensor storage size overflows");
    void* block = nullptr;
    if (posix_memalign(&block, alignment, rounded) != 0 || block == nullptr) {
        throw RuntimeError(RuntimeError::Kind::allocationFailed,
                           "Failed to allocate " + std::to_string(rounded) + " bytes of aligned tensor storage");
    }
    return block;
}

Tensor Tensor::allocate(Shape shape, DataType type, bool zeroClear) {
    checkShape(shape);
    Strides strides = contiguousStrides(shape);
    return allocate(std::move(shape), type, std::move(strides), zeroClear);
}

Tensor Tensor::allocate(Shape shape, DataType type, Strides strides, bool zeroClear, std::size_t alignment) {
    checkShape(shape);
    if (strides.size() != shape.size()) invalidShape("Stride count does not match shape " + shapeText(shape));
    for (auto s : strides) {
        if (s < 0) invalidShape("Negative stride for shape " + shapeText(shape));
    }
    std::int64_t span = layoutSpan(shape, strides);
    // Padded layouts are often sized as first stride x first dimension; cover that too. A tensor
    // with no element needs no storage, however large its other dimensions are.
    std::int64_t padded = 0;
    if (span > 0 && !shape.empty() &&
        (__builtin_mul_overflow(shape[0], strides[0], &padded) || padded > kMaxElements)) {
        invalidShape("Tensor too large: " + shapeText(shape));
    }
    span = std::max(span, padded);
    const std::size_t bytes = static_cast<std::size_t>(span) * elementSize(type);
    void* block = allocateAligned(bytes, alignment);
    if (zeroClear) std::memset(block, 0, bytes == 0 ? alignment : bytes);
    Tensor tensor;
    tensor.storage_ = std::make_shared<Storage>();
    tensor.storage_->data = block;
    tensor.storage_->bytes = bytes;
    tensor.storage_->release = [](void* p) { std::free(p); };
    tensor.type_ = type;
    tensor.shape_ = std::move(shape);
    tensor.strides_ = std::move(strides);
    return tensor;
}

Tensor Tensor::borrow(void* data, Shape shape, DataType type, Strides strides, std::size_t storageBytes) {
    return adopt(data, std::move(shape), type, std::move(strides), nullptr, storageBytes);
}

Tensor Tensor::adopt(void* data, Shape shape, DataType type, Strides strides, std::function<void(void*)> release,
                     std::size_t storageBytes) {
    checkShape(shape);
    if (strides.empty() && !shape.empty()) strides = contiguousStrides(shape);
    if (strides.size() != shape.size()) invalidShape("Stride count does not match shape " + shapeText(shape));
    for (auto s : strides) {
        if (s < 0) invalidShape("Negative stride for shape " + shapeText(shape));
    }
    const std::int64_t span = layoutSpan(shape, strides);
    if (data == nullptr && span > 0) invalidShape("No storage for shape " + shapeText(shape));
    Tensor tensor;
    tensor.storage_ = std::make_shared<Storage>();
    tensor.storage_->data = data;
    tensor.storage_->bytes = std::max(static_cast<std::size_t>(span) * elementSize(type), storageBytes);
    tensor.storage_->release = std::move(release);
    tensor.type_ = type;
    tensor.shape_ = std::move(shape);
    tensor.strides_ = std::move(strides);
    return tensor;
}

std::int64_t Tensor::dim(std::int64_t axis) const {
    const auto r = static_cast<std::int64_t>(rank());
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r)
        invalidShape("Axis " + std::to_string(axis) + " out of range for shape " + shapeText(shape_));
    return shape_[static_cast<std::size_t>(axis)];
}

std::int64_t Tensor::stride(std::int64_t axis) const {
    const auto r = static_cast<std::int64_t>(rank());
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r)
        invalidShape("Axis " + std::to_string(axis) + " out of range for shape " + shapeText(shape_));
    return strides_[static_cast<std::size_t>(axis)];
}

std::int64_t Tensor::span() const noexcept { return layoutSpan(shape_, strides_); }

bool Tensor::isContiguous() const noexcept {
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != expected) return false;
        expected *= shape_[i];
    }
    return true;
}

std::size_t Tensor::availableBytes() const noexcept {
    if (!storage_ || storage_->bytes < byteOffset_) return 0;
    return storage_->bytes - byteOffset_;
}

void* Tensor::data() const noexcept {
    if (!storage_ || !storage_->data) return nullptr;
    return static_cast<char*>(storage_->data) + byteOffset_;
}

void Tensor::checkType(DataType expected) const {
    if (type_ != expected) {
        throw RuntimeError(RuntimeError::Kind::unsupportedDataType, "Tensor holds " + std::string(dataTypeName(type_)) +
                                                                        ", not " + std::string(dataTypeName(expected)));
    }
}

std::int64_t Tensor::elementOffset(std::span<const std::int64_t> index) const {
    if (index.size() != shape_.size()) invalidShape("Index rank does not match shape " + shapeText(shape_));
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i] < 0 || index[i] >= shape_[i]) {
            invalidShape("Index " + shapeText(index) + " out of range for shape " + shapeText(shape_));
        }
        offset += index[i] * strides_[i];
    }
    return offset;
}

Tensor Tensor::makeView(std::int64_t offsetElements, Shape shape, Strides strides) const {
    if (!storage_) invalidShape("View of a tensor without storage");
    checkShape(shape);
    if (strides.empty() && !shape.empty()) strides = contiguousStrides(shape);
    if (strides.size() != shape.size()) invalidShape("Stride count does not match shape " + shapeText(shape));
    for (auto s : strides) {
        if (s < 0) invalidShape("Negative stride for view " + shapeText(shape));
    }
    if (offsetElements < 0) invalidShape("Negative view offset");
    const std::int64_t span = layoutSpan(shape, strides);
    const std::size_t esize = elementSize(type_);
    const std::size_t available = availableBytes() / esize;
    // Compared in elements so that no product can overflow.
    if (static_cast<std::uint64_t>(offsetElements) > available ||
        (span > 0 && static_cast<std::uint64_t>(span) > available - static_cast<std::uint64_t>(offsetElements))) {
        invalidShape("View " + shapeText(shape) + " at offset " + std::to_string(offsetElements) +
                     " exceeds its source's storage");
    }
    Tensor result;
    result.storage_ = storage_;
    result.byteOffset_ = byteOffset_ + static_cast<std::size_t>(offsetElements) * esize;
    result.type_ = type_;
    result.shape_ = std::move(shape);
    result.strides_ = std::move(strides);
    return result;
}

Tensor Tensor::view(std::int64_t offsetElements, Shape shape, Strides strides) const {
    return makeView(offsetElements, std::move(shape), std::move(strides));
}

Tensor Tensor::slice(std::int64_t axis, std::int64_t start, std::int64_t length) const {
    const auto r = static_cast<std::int64_t>(rank());
    if (axis < 0) axis += r;
    if (axis < 0 || axis >= r) invalidShape("Slice axis out of range for shape " + shapeText(shape_));
    const auto a = static_cast<std::size_t>(axis);
    if (start < 0 || length < 0 || start + length > shape_[a]) {
        invalidShape("Slice " + std::to_string(start) + "+" + std::to_string(length) + " out of range for shape " +
                     shapeText(shape_));
    }
    Shape shape = shape_;
    shape[a] = length;
    Tensor result = *this;
    result.shape_ = std::move(shape);
    if (length > 0) result.byteOffset_ += static_cast<std::size_t>(start * strides_[a]) * elementBytes();
    return result;
}

Tensor Tensor::select(std::int64_t axis, std::int64_t index) const {
    const auto r = static_cast<std::int64_t>(rank());
    if (axis < 0) axis += r;
    Tensor sliced = slice(axis, index, 1);
    sliced.shape_.erase(sliced.shape_.begin() + axis);
    sliced.strides_.erase(sliced.strides_.begin() + axis);
    return sliced;
}

Tensor Tensor::permuted(std::span<const std::int64_t> order) const {
    if (order.size() != rank()) invalidShape("Permutation rank does not match shape " + shapeText(shape_));
    std::vector<bool> seen(rank(), false);
    Tensor result = *this;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto o = order[i];
        if (o < 0 || o >= static_cast<std::int64_t>(rank()) || seen[static_cast<std::size_t>(o)]) {
            invalidShape("Invalid permutation of shape " + shapeText(shape_));
        }
        seen[static_cast<std::size_t>(o)] = true;
        result.shape_[i] = shape_[static_cast<std::size_t>(o)];
        result.strides_[i] = strides_[static_cast<std::size_t>(o)];
    }
    return result;
}

Tensor Tensor::transposed(std::int64_t axisA, std::int64_t axisB) const {
    const auto r = static_cast<std::int64_t>(rank());
    if (axisA < 0) axisA += r;
    if (axisB < 0) axisB += r;
    std::vector<std::int64_t> order(rank());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
    if (axisA < 0 || axisA >= r || axisB < 0 || axisB >= r) invalidShape("Transpose axes out of range");
    std::swap(order[static_cast<std::size_t>(axisA)], order[static_cast<std::size_t>(axisB)]);
    return permuted(order);
}

Tensor Tensor::reshaped(Shape shape) const {
    if (!isContiguous())
        invalidShape("Reshape of a strided tensor " + shapeText(shape_) + "; make it contiguous first");
    std::int64_t known = 1;
    std::size_t inferred = shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1 && inferred == shape.size()) {
            inferred = i;
        } else if (shape[i] < 0 || __builtin_mul_overflow(known, shape[i], &known)) {
            invalidShape("Invalid reshape target " + shapeText(shape));
        }
    }
    if (inferred != shape.size()) {
        if (known == 0 || count() % known != 0) invalidShape("Cannot infer dimension of " + shapeText(shape));
        shape[inferred] = count() / known;
    }
    checkShape(shape);
    if (elementCount(shape) != count()) {
        invalidShape("Reshape from " + shapeText(shape_) + " to " + shapeText(shape) + " changes the element count");
    }
    Tensor result = *this;
    result.strides_ = contiguousStrides(shape);
    result.shape_ = std::move(shape);
    return result;
}

Tensor Tensor::broadcastTo(const Shape& shape) const {
    checkShape(shape);
    if (shape.size() < rank()) invalidShape("Cannot broadcast " + shapeText(shape_) + " to " + shapeText(shape));
    const std::size_t lead = shape.size() - rank();
    Strides strides(shape.size(), 0);
    for (std::size_t i = 0; i < rank(); ++i) {
        const auto target = shape[lead + i];
        if (shape_[i] == target) {
            strides[lead + i] = strides_[i];
        } else if (shape_[i] == 1) {
            strides[lead + i] = 0;
        } else {
            invalidShape("Cannot broadcast " + shapeText(shape_) + " to " + shapeText(shape));
        }
    }
    Tensor result = *this;
    result.shape_ = shape;
    result.strides_ = std::move(strides);
    return result;
}

Tensor Tensor::clone() const {
    Tensor copy = allocate(shape_, type_, false);
    copy.copyFrom(*this);
    return copy;
}

Tensor Tensor::contiguous() const { return isContiguous() ? *this : clone(); }

Tensor Tensor::converted(DataType type) const {
    Tensor copy = allocate(shape_, type, false);
    copy.copyFrom(*this);
    return copy;
}

void Tensor::copyFrom(const Tensor& source) {
    if (source.shape_ != shape_) {
        invalidShape("Copy from " + shapeText(source.shape_) + " into " + shapeText(shape_) + ": shapes differ");
    }
    if (count() == 0) return;
    if (!storage_ || !source.storage_) invalidShape("Copy between tensors without storage");
    char* dst = static_cast<char*>(data());
    const char* src = static_cast<const char*>(source.data());
    const std::size_t esize = elementBytes();
    if (source.type_ == type_) {
        if (isContiguous() && source.isContiguous()) {
            std::memmove(dst, src, static_cast<std::size_t>(count()) * esize);
            return;
        }
        forEachRow(shape_, source.strides_, strides_,
                   [&](std::int64_t so, std::int64_t dO, std::int64_t n, std::int64_t ss, std::int64_t ds) {
                       if (ss == 1 && ds == 1) {
                           std::memmove(dst + dO * esize, src + so * esize, static_cast<std::size_t>(n) * esize);
                       } else if (esize == 2) {
                           stridedCopy<std::uint16_t>(src, so, ss, dst, dO, ds, n);
                       } else if (esize == 4) {
                           stridedCopy<std::uint32_t>(src, so, ss, dst, dO, ds, n);
                       } else {
                           stridedCopy<std::uint64_t>(src, so, ss, dst, dO, ds, n);
                       }
                   });
        return;
    }
    if (source.type_ == DataType::float32 && type_ == DataType::float16) {
        forEachRow(shape_, source.strides_, strides_,
                   [&](std::int64_t so, std::int64_t dO, std::int64_t n, std::int64_t ss, std::int64_t ds) {
                       auto* d = reinterpret_cast<std::uint16_t*>(dst) + dO;
                       const auto* s = reinterpret_cast<const float*>(src) + so;
                       if (ss == 1 && ds == 1) return convertFloatToHalf(s, d, static_cast<std::size_t>(n));
                       for (std::int64_t i = 0; i < n; ++i) d[i * ds] = floatToHalf(s[i * ss]);
                   });
        return;
    }
    if (source.type_ == DataType::float16 && type_ == DataType::float32) {
        forEachRow(shape_, source.strides_, strides_,
                   [&](std::int64_t so, std::int64_t dO, std::int64_t n, std::int64_t ss, std::int64_t ds) {
                       auto* d = reinterpret_cast<float*>(dst) + dO;
                       const auto* s = reinterpret_cast<const std::uint16_t*>(src) + so;
                       if (ss == 1 && ds == 1) return convertHalfToFloat(s, d, static_cast<std::size_t>(n));
                       for (std::int64_t i = 0; i < n; ++i) d[i * ds] = halfToFloat(s[i * ss]);
                   });
        return;
    }
    const DataType st = source.type_, dt = type_;
    forEachRow(shape_, source.strides_, strides_,
               [&](std::int64_t so, std::int64_t dO, std::int64_t n, std::int64_t ss, std::int64_t ds) {
                   for (std::int64_t i = 0; i < n; ++i)
                       storeDouble(dst, dO + i * ds, dt, loadAsDouble(src, so + i * ss, st));
               });
}

void Tensor::fill(double value) {
    if (count() == 0) return;
    if (!storage_) invalidShape("Fill of a tensor without storage");
    char* base = static_cast<char*>(data());
    const DataType dt = type_;
    if (dt == DataType::float32) {
        const float v = static_cast<float>(value);
        forEachRow(shape_, strides_, strides_,
                   [&](std::int64_t o, std::int64_t, std::int64_t n, std::int64_t s, std::int64_t) {
                       float* p = reinterpret_cast<float*>(base) + o;
                       for (std::int64_t i = 0; i < n; ++i) p[i * s] = v;
                   });
        return;
    }
    forEachRow(shape_, strides_, strides_,
               [&](std::int64_t o, std::int64_t, std::int64_t n, std::int64_t s, std::int64_t) {
                   for (std::int64_t i = 0; i < n; ++i) storeDouble(base, o + i * s, dt, value);
               });
}

std::vector<double> Tensor::toDoubles() const {
    std::vector<double> values;
    if (count() == 0) return values;
    values.reserve(static_cast<std::size_t>(count()));
    const char* base = static_cast<const char*>(data());
    forEachRow(shape_, strides_, strides_,
               [&](std::int64_t o, std::int64_t, std::int64_t n, std::int64_t s, std::int64_t) {
                   for (std::int64_t i = 0; i < n; ++i) values.push_back(loadAsDouble(base, o + i * s, type_));
               });
    return values;
}

std::vector<float> Tensor::toFloats() const {
    const auto doubles = toDoubles();
    return std::vector<float>(doubles.begin(), doubles.end());
}

}  // namespace quillmere::runtime
