#include "Sonwright/Shared/ANEMemoryUtils.hpp"

#include "Platform/ModelRuntime/Half.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Diarizer/DiarizerError.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace sonwright {

namespace ANEMemoryUtils {

std::size_t getElementSize(DataType dataType) {
    switch (dataType) {
    case DataType::float16:
        return 2;
    case DataType::float64:
        return 8;
    // 64-bit integers need their full width: four bytes each would under-allocate.
    case DataType::int64:
        return 8;
    default:
        return 4;
    }
}

namespace {
// Whether every stride of the optimal layout, its padded element count and the aligned byte
// size fit in 64 bits. Unchecked, a huge shape would wrap them and allocate a block far
// smaller than the layout covers.
bool layoutFits(const Shape& shape, DataType dataType) {
    if (shape.empty()) return true;
    std::int64_t padded = shape.back();
    if (shape.size() >= 2) {
        if (__builtin_add_overflow(padded, aneTileSize - 1, &padded)) return false;
        padded = padded / aneTileSize * aneTileSize;
    }
    for (std::size_t k = shape.size() - 1; k-- > 0;) {
        if (__builtin_mul_overflow(padded, shape[k], &padded)) return false;
    }
    std::int64_t bytes = 0;
    return !__builtin_mul_overflow(padded, static_cast<std::int64_t>(getElementSize(dataType)), &bytes) &&
           bytes <= std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(aneAlignment);
}
}  // namespace

Strides calculateOptimalStrides(const Shape& shape) {
    Strides strides(shape.size());
    if (shape.empty()) return strides;
    const std::size_t n = shape.size();
    strides[n - 1] = 1;
    if (n >= 2) {
        const std::int64_t inner = shape[n - 1];
        strides[n - 2] = (inner + aneTileSize - 1) / aneTileSize * aneTileSize;
        for (std::size_t k = n - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    }
    return strides;
}

std::size_t alignedByteCount(const Shape& shape, DataType dataType) {
    const auto strides = calculateOptimalStrides(shape);
    const std::int64_t padded = shape.empty() ? 0 : strides[0] * shape[0];
    std::size_t bytes = static_cast<std::size_t>(padded) * getElementSize(dataType);
    bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    return bytes == 0 ? aneAlignment : bytes;
}

Tensor createAlignedArray(const Shape& shape, DataType dataType, bool zeroClear) {
    for (auto d : shape) {
        if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    if (!layoutFits(shape, dataType)) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    const std::size_t bytes = alignedByteCount(shape, dataType);
    void* block = nullptr;
    if (posix_memalign(&block, aneAlignment, bytes) != 0 || !block) {
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
    if (zeroClear) std::memset(block, 0, bytes);
    try {
        return Tensor::adopt(
            block, shape, dataType, calculateOptimalStrides(shape), [](void* p) { std::free(p); }, bytes);
    } catch (...) {
        std::free(block);
        throw;
    }
}

Tensor createZeroCopyView(const Tensor& source, std::int64_t offset, const Shape& shape,
                          const std::optional<Strides>& strides) {
    const Strides viewStrides = strides.value_or(calculateOptimalStrides(shape));
    const std::int64_t viewSpan = shape.empty() || viewStrides.empty() ? 0 : viewStrides[0] * shape[0];
    const std::int64_t sourceSpan = source.shape().empty() ? 0 : source.strides()[0] * source.shape()[0];
    const auto size = static_cast<std::int64_t>(getElementSize(source.dataType()));
    if (offset < 0 || (offset + viewSpan) * size > sourceSpan * size) {
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
    return source.view(offset, shape, viewStrides);
}

Tensor convertToFloat16(const Tensor& source) {
    if (source.dataType() != DataType::float32) throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    Tensor half = createAlignedArray(source.shape(), DataType::float16, false);
    // Element by element through both layouts, so padded rows line up whatever the shape.
    half.copyFrom(source);
    return half;
}

void strideAwareCopy(const Tensor& from, const Tensor& to) {
    const auto& shape = from.shape();
    if (shape.empty()) return;
    const std::size_t n = shape.size();
    if (shape != to.shape() || from.dataType() != to.dataType() || from.strides().size() < n ||
        to.strides().size() < n || from.strides()[n - 1] != 1 || to.strides()[n - 1] != 1) {
        return;
    }
    const std::size_t es = getElementSize(from.dataType());
    auto* src = static_cast<const char*>(from.data());
    auto* dst = static_cast<char*>(to.data());
    if (from.strides() == to.strides()) {
        std::memcpy(dst, src, static_cast<std::size_t>(from.strides()[0] * shape[0]) * es);
        return;
    }
    if (n == 1) {
        std::memcpy(dst, src, static_cast<std::size_t>(shape[0]) * es);
        return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(shape[n - 1]) * es;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (shape[k] == 0) return;
    }
    std::vector<std::int64_t> index(n - 1, 0);
    while (true) {
        std::int64_t srcOffset = 0, dstOffset = 0;
        for (std::size_t k = 0; k + 1 < n; ++k) {
            srcOffset += index[k] * from.strides()[k];
            dstOffset += index[k] * to.strides()[k];
        }
        std::memcpy(dst + dstOffset * static_cast<std::int64_t>(es), src + srcOffset * static_cast<std::int64_t>(es),
                    rowBytes);
        bool done = true;
        for (std::size_t k = n - 1; k-- > 0;) {
            if (++index[k] < shape[k]) {
                done = false;
                break;
            }
            index[k] = 0;
        }
        if (done) return;
    }
}

}  // namespace ANEMemoryUtils

Tensor ANEMemoryOptimizer::createAlignedArray(const Shape& shape, DataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (...) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

Tensor ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const Shape& shape, DataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
    Tensor fresh = createAlignedArray(shape, dataType);
    bufferPool_[key] = fresh;
    return fresh;
}

Tensor ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const Shape& shape, DataType dataType) {
    std::lock_guard lock(bufferLock_);
    Tensor fresh = createAlignedArray(shape, dataType);
    bufferPool_[key] = fresh;
    return fresh;
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const Tensor& destination, std::int64_t offset,
                                       bool pad) {
    if (destination.dataType() != DataType::float32) return;
    const std::int64_t total = destination.count();
    if (offset < 0 || offset > total) return;
    auto* run = static_cast<float*>(destination.data());
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(source.size()), total - offset);
    std::memcpy(run + offset, source.data(), static_cast<std::size_t>(n) * sizeof(float));
    if (pad && offset + n < total) {
        std::memset(run + offset + n, 0, static_cast<std::size_t>(total - offset - n) * sizeof(float));
    }
}

Tensor ANEMemoryOptimizer::createZeroCopyView(const Tensor& source, const Shape& shape, std::int64_t offset) {
    const Strides strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    const std::int64_t span = shape.empty() ? 0 : strides[0] * shape[0];
    if (offset < 0 || offset + span > source.count()) throw DiarizerError::invalidArrayBounds();
    return source.view(offset, shape, strides);
}

void reset(const Tensor& array, double value) {
    if (array.dataType() != DataType::float32 && array.dataType() != DataType::int32) return;
    // Through the array's own strides: a flat run would write row padding and miss the last
    // elements of a padded array.
    Tensor(array).fill(value);
}

}  // namespace sonwright
