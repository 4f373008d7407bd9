#pragma once

#include "Core/EnumText.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace sonwright {

using quillmere::runtime::DataType;
using quillmere::runtime::Shape;
using quillmere::runtime::Strides;
using quillmere::runtime::Tensor;

// Arrays laid out for the accelerator: storage aligned to 64 bytes, innermost rows padded
// to a multiple of 16 elements.
namespace ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = 64;
inline constexpr std::int64_t aneTileSize = 16;

class ANEMemoryError : public std::runtime_error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind) : std::runtime_error(text(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

private:
    static const char* text(Kind kind) {
        static constexpr quillmere::EnumTextTable<Kind, 3> kTexts{{
            {Kind::allocationFailed, "allocationFailed"},
            {Kind::invalidShape, "invalidShape"},
            {Kind::unsupportedDataType, "unsupportedDataType"},
        }};
        return quillmere::enumText(kTexts, kind, "ANEMemoryError").data();
    }
    Kind kind_;
};

Tensor createAlignedArray(const Shape& shape, DataType dataType, bool zeroClear);
Strides calculateOptimalStrides(const Shape& shape);
std::size_t getElementSize(DataType dataType);
// The bytes createAlignedArray asks for.
std::size_t alignedByteCount(const Shape& shape, DataType dataType);
Tensor createZeroCopyView(const Tensor& source, std::int64_t offset, const Shape& shape,
                          const std::optional<Strides>& strides = std::nullopt);
Tensor convertToFloat16(const Tensor& source);
void strideAwareCopy(const Tensor& from, const Tensor& to);

}  // namespace ANEMemoryUtils

// A small named pool of aligned arrays, guarded by one lock. One key names one array.
class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr std::int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    Tensor getPooledBuffer(const std::string& key, const Shape& shape, DataType dataType);
    Tensor initializePooledBuffer(const std::string& key, const Shape& shape, DataType dataType);
    void clearBufferPool();
    Tensor createAlignedArray(const Shape& shape, DataType dataType);
    // Copies floats into the destination's storage as one flat run from `offset`; with `pad`
    // the rest of the run is cleared. A destination that is not float32 is left alone.
    void optimizedCopy(std::span<const float> source, const Tensor& destination, std::int64_t offset, bool pad);
    Tensor createZeroCopyView(const Tensor& source, const Shape& shape, std::int64_t offset);
    std::size_t pooledCount() const;

private:
    std::map<std::string, Tensor> bufferPool_;
    mutable std::mutex bufferLock_;
};

// Sets every element of a float32 or int32 array to the value; other types are left alone.
void reset(const Tensor& array, double value);

}  // namespace sonwright
