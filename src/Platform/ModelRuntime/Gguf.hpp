#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::runtime {

// GGUF, the weight file of every model folder: little-endian header ("GGUF", version 2 or 3),
// typed key-value metadata, tensor descriptors, then the tensor data, each tensor at an offset
// that is a multiple of the file's alignment ("general.alignment", 32 when absent).

enum class GgufType : std::uint32_t {
    uint8 = 0,
    int8 = 1,
    uint16 = 2,
    int16 = 3,
    uint32 = 4,
    int32 = 5,
    float32 = 6,
    boolean = 7,
    string = 8,
    array = 9,
    uint64 = 10,
    int64 = 11,
    float64 = 12,
};

std::string_view ggufTypeName(GgufType type) noexcept;

// One metadata value. Integers keep their exact value in `integer` (signed types) or `unsigned_`
// (unsigned types); arrays hold their elements, all of `elementType`.
struct GgufValue {
    GgufType type = GgufType::uint32;
    std::uint64_t unsigned_ = 0;
    std::int64_t integer = 0;
    double real = 0;
    bool boolean = false;
    std::string text;
    GgufType elementType = GgufType::uint8;
    std::vector<GgufValue> elements;

    static GgufValue ofUInt32(std::uint32_t v);
    static GgufValue ofInt32(std::int32_t v);
    static GgufValue ofUInt64(std::uint64_t v);
    static GgufValue ofInt64(std::int64_t v);
    static GgufValue ofFloat32(float v);
    static GgufValue ofFloat64(double v);
    static GgufValue ofBool(bool v);
    static GgufValue ofString(std::string v);
    static GgufValue ofArray(GgufType elementType, std::vector<GgufValue> elements);
    static GgufValue ofStrings(const std::vector<std::string>& values);
    static GgufValue ofInt64s(const std::vector<std::int64_t>& values);
    static GgufValue ofScalar(GgufType type, std::uint64_t bitsOrValue);  // for the integer types

    bool isInteger() const noexcept;
    bool isFloat() const noexcept { return type == GgufType::float32 || type == GgufType::float64; }
    // Conversions; each throws RuntimeError(featureMismatch) when the value is of another kind
    // or does not fit.
    std::int64_t asInt64() const;
    double asDouble() const;  // any number
    bool asBool() const;
    const std::string& asString() const;
    std::vector<std::int64_t> asInt64Array() const;
    std::vector<std::string> asStringArray() const;

    bool operator==(const GgufValue& other) const;
};

// One tensor as the file describes it. `shape` is outermost first (the file lists dimensions
// innermost first; the reader reverses them).
struct GgufTensorInfo {
    std::string name;
    Shape shape;
    std::uint32_t fileType = 0;  // the file's element type code
    DataType dataType = DataType::float32;
    std::uint64_t offset = 0;  // from the start of the data section
    std::uint64_t byteSize = 0;
};

// A GGUF file mapped into memory and checked in full: every length, count, offset and size is
// bounded by the file size before it is used, so a malformed file raises
// RuntimeError(malformedFile) naming the problem and never reads outside the mapping.
// Tensors are views into the mapping (copy-on-write, so a write never reaches the file) that
// keep it mapped while they live.
class GgufFile {
public:
    static GgufFile open(const std::filesystem::path& path);
    // A copy of the bytes is kept (for files made in memory).
    static GgufFile fromBytes(std::span<const std::uint8_t> bytes);

    std::uint32_t version() const noexcept { return version_; }
    std::uint64_t alignment() const noexcept { return alignment_; }
    std::uint64_t dataOffset() const noexcept { return dataOffset_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Metadata in file order, and by key.
    const std::vector<std::pair<std::string, GgufValue>>& metadata() const noexcept { return metadata_; }
    const GgufValue* find(std::string_view key) const noexcept;
    bool has(std::string_view key) const noexcept { return find(key) != nullptr; }
    // Typed lookups with a default for a missing key; a present key of the wrong kind throws.
    std::int64_t integer(std::string_view key, std::int64_t fallback) const;
    double real(std::string_view key, double fallback) const;
    bool boolean(std::string_view key, bool fallback) const;
    std::string string(std::string_view key, std::string fallback = {}) const;
    // "general.architecture", or empty.
    std::string architecture() const { return string("general.architecture"); }

    // Tensors in file order, and by name.
    const std::vector<GgufTensorInfo>& tensorInfos() const noexcept { return tensors_; }
    const GgufTensorInfo* findTensor(std::string_view name) const noexcept;
    std::optional<Tensor> tensor(std::string_view name) const;
    // Like tensor() but a missing name raises RuntimeError(missingTensor).
    Tensor requireTensor(std::string_view name) const;

private:
    struct Mapping;
    static GgufFile parse(std::shared_ptr<Mapping> mapping, std::filesystem::path path);

    std::shared_ptr<Mapping> mapping_;
    std::filesystem::path path_;
    std::uint32_t version_ = 0;
    std::uint64_t alignment_ = 32;
    std::uint64_t dataOffset_ = 0;
    std::vector<std::pair<std::string, GgufValue>> metadata_;
    std::map<std::string, std::size_t, std::less<>> metadataIndex_;
    std::vector<GgufTensorInfo> tensors_;
    std::map<std::string, std::size_t, std::less<>> tensorIndex_;
};

// Builds a GGUF file (version 3). Keys and tensors are written in the order they were first set.
class GgufWriter {
public:
    explicit GgufWriter(std::uint32_t alignment = 32);

    void set(std::string key, GgufValue value);  // replaces an earlier value of the key
    void setString(std::string key, std::string value) { set(std::move(key), GgufValue::ofString(std::move(value))); }
    void setUInt32(std::string key, std::uint32_t value) { set(std::move(key), GgufValue::ofUInt32(value)); }
    void setInt64(std::string key, std::int64_t value) { set(std::move(key), GgufValue::ofInt64(value)); }
    void setFloat32(std::string key, float value) { set(std::move(key), GgufValue::ofFloat32(value)); }
    void setBool(std::string key, bool value) { set(std::move(key), GgufValue::ofBool(value)); }
    // The tensor is kept, not copied (it shares its storage): its elements are read when the
    // file is written and must not change before then. A name may be added once.
    void addTensor(std::string name, const Tensor& tensor);
    // The same, written with another element type: each tensor is converted only when its turn
    // comes, so a converter narrowing a whole model never holds more than one converted tensor.
    void addTensor(std::string name, const Tensor& tensor, DataType storedAs);

    std::vector<std::uint8_t> bytes() const;
    // Streamed to a temporary name beside the target, tensor by tensor, and renamed into place:
    // a model of any size is written holding at most one tensor's copy (of a strided view).
    void write(const std::filesystem::path& path) const;

private:
    void stream(const std::function<void(std::string_view)>& sink) const;

    std::uint32_t alignment_;
    std::vector<std::pair<std::string, GgufValue>> metadata_;
    struct Pending {
        std::string name;
        Tensor tensor;
        DataType storedAs;
    };
    std::vector<Pending> tensors_;
};

// The file's element type codes this runtime reads and writes.
std::optional<DataType> dataTypeFromGgufCode(std::uint32_t code) noexcept;
std::uint32_t ggufCodeFromDataType(DataType type) noexcept;

}  // namespace quillmere::runtime
