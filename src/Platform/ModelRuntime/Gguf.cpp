#include "Platform/ModelRuntime/Gguf.hpp"

#include "Core/EnumText.hpp"
#include "Core/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::runtime {

namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read as little-endian
constexpr std::size_t kMaxDims = 8;
constexpr int kMaxArrayDepth = 4;
// Each array element becomes a value of about a hundred bytes in memory, so a file made of one
// long byte array would ask for a hundred times its size. Real metadata (a tokenizer's
// vocabulary included) holds a few million values at most.
constexpr std::uint64_t kMaxArrayElements = std::uint64_t{1} << 24;

[[noreturn]] void malformed(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::malformedFile, "Malformed GGUF file: " + message);
}

[[noreturn]] void mismatch(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::featureMismatch, message);
}

std::size_t scalarSize(GgufType type) {
    switch (type) {
    case GgufType::uint8:
    case GgufType::int8:
    case GgufType::boolean:
        return 1;
    case GgufType::uint16:
    case GgufType::int16:
        return 2;
    case GgufType::uint32:
    case GgufType::int32:
    case GgufType::float32:
        return 4;
    case GgufType::uint64:
    case GgufType::int64:
    case GgufType::float64:
        return 8;
    case GgufType::string:
        return 8;  // at least its length field
    case GgufType::array:
        return 12;  // at least its element type and count
    }
    return 0;
}

bool validType(std::uint32_t raw) { return raw <= static_cast<std::uint32_t>(GgufType::float64); }

// A bounds-checked reader over the mapped bytes.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return size_ - position_; }

    void need(std::size_t bytes, const char* what) const {
        if (bytes > remaining()) {
            malformed(std::string("file ends inside ") + what + " at byte " + std::to_string(position_));
        }
    }

    template <class T>
    T read(const char* what) {
        need(sizeof(T), what);
        T value;
        std::memcpy(&value, data_ + position_, sizeof(T));
        position_ += sizeof(T);
        return value;
    }

    std::string readString(const char* what) {
        const auto length = read<std::uint64_t>(what);
        if (length > remaining()) malformed(std::string("length of ") + what + " runs past the end of the file");
        std::string text(reinterpret_cast<const char*>(data_ + position_), static_cast<std::size_t>(length));
        position_ += static_cast<std::size_t>(length);
        return text;
    }

    GgufValue readValue(GgufType type, int depth) {
        GgufValue value;
        value.type = type;
        switch (type) {
        case GgufType::uint8:
            value.unsigned_ = read<std::uint8_t>("a value");
            break;
        case GgufType::int8:
            value.integer = read<std::int8_t>("a value");
            break;
        case GgufType::uint16:
            value.unsigned_ = read<std::uint16_t>("a value");
            break;
        case GgufType::int16:
            value.integer = read<std::int16_t>("a value");
            break;
        case GgufType::uint32:
            value.unsigned_ = read<std::uint32_t>("a value");
            break;
        case GgufType::int32:
            value.integer = read<std::int32_t>("a value");
            break;
        case GgufType::uint64:
            value.unsigned_ = read<std::uint64_t>("a value");
            break;
        case GgufType::int64:
            value.integer = read<std::int64_t>("a value");
            break;
        case GgufType::float32:
            value.real = read<float>("a value");
            break;
        case GgufType::float64:
            value.real = read<double>("a value");
            break;
        case GgufType::boolean: {
            const auto b = read<std::uint8_t>("a value");
            if (b > 1) malformed("boolean value " + std::to_string(b));
            value.boolean = b == 1;
            break;
        }
        case GgufType::string:
            value.text = readString("a string value");
            break;
        case GgufType::array: {
            if (depth >= kMaxArrayDepth) malformed("arrays nested too deeply");
            const auto rawElement = read<std::uint32_t>("an array header");
            if (!validType(rawElement)) malformed("unknown array element type " + std::to_string(rawElement));
            value.elementType = static_cast<GgufType>(rawElement);
            const auto count = read<std::uint64_t>("an array header");
            // Every element takes at least its minimal size, so a count the rest of the file
            // cannot hold is refused before anything is reserved.
            if (count > remaining() / scalarSize(value.elementType))
                malformed("array of " + std::to_string(count) + " elements runs past the end of the file");
            if (count > arrayBudget_)
                malformed("metadata arrays hold more than " + std::to_string(kMaxArrayElements) + " values");
            arrayBudget_ -= count;
            value.elements.reserve(static_cast<std::size_t>(count));
            for (std::uint64_t i = 0; i < count; ++i) value.elements.push_back(readValue(value.elementType, depth + 1));
            break;
        }
        }
        return value;
    }

    void seek(std::size_t position) {
        if (position > size_) malformed("data section starts past the end of the file");
        position_ = position;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::uint64_t arrayBudget_ = kMaxArrayElements;
};

}  // namespace

struct GgufFile::Mapping {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool mapped = false;
    std::vector<std::uint8_t> owned;
    ~Mapping() {
        if (mapped && data) munmap(data, size);
    }
};

std::optional<DataType> dataTypeFromGgufCode(std::uint32_t code) noexcept {
    switch (code) {
    case 0:
        return DataType::float32;
    case 1:
        return DataType::float16;
    case 26:
        return DataType::int32;
    case 27:
        return DataType::int64;
    case 28:
        return DataType::float64;
    default:
        return std::nullopt;
    }
}

std::uint32_t ggufCodeFromDataType(DataType type) noexcept {
    switch (type) {
    case DataType::float32:
        return 0;
    case DataType::float16:
        return 1;
    case DataType::int32:
        return 26;
    case DataType::int64:
        return 27;
    case DataType::float64:
        return 28;
    }
    return 0;
}

std::string_view ggufTypeName(GgufType type) noexcept {
    static constexpr EnumTextTable<GgufType, 13> kNames{{
        {GgufType::uint8, "uint8"},
        {GgufType::int8, "int8"},
        {GgufType::uint16, "uint16"},
        {GgufType::int16, "int16"},
        {GgufType::uint32, "uint32"},
        {GgufType::int32, "int32"},
        {GgufType::float32, "float32"},
        {GgufType::boolean, "bool"},
        {GgufType::string, "string"},
        {GgufType::array, "array"},
        {GgufType::uint64, "uint64"},
        {GgufType::int64, "int64"},
        {GgufType::float64, "float64"},
    }};
    return quillmere::enumText(kNames, type, "unknown");
}

// ---- values

GgufValue GgufValue::ofScalar(GgufType type, std::uint64_t v) {
    GgufValue value;
    value.type = type;
    switch (type) {
    case GgufType::uint8:
    case GgufType::uint16:
    case GgufType::uint32:
    case GgufType::uint64:
        value.unsigned_ = v;
        break;
    default:
        value.integer = static_cast<std::int64_t>(v);
        break;
    }
    return value;
}
GgufValue GgufValue::ofUInt32(std::uint32_t v) { return ofScalar(GgufType::uint32, v); }
GgufValue GgufValue::ofInt32(std::int32_t v) {
    return ofScalar(GgufType::int32, static_cast<std::uint64_t>(std::int64_t{v}));
}
GgufValue GgufValue::ofUInt64(std::uint64_t v) { return ofScalar(GgufType::uint64, v); }
GgufValue GgufValue::ofInt64(std::int64_t v) { return ofScalar(GgufType::int64, static_cast<std::uint64_t>(v)); }
GgufValue GgufValue::ofFloat32(float v) {
    GgufValue value;
    value.type = GgufType::float32;
    value.real = v;
    return value;
}
GgufValue GgufValue::ofFloat64(double v) {
    GgufValue value;
    value.type = GgufType::float64;
    value.real = v;
    return value;
}
GgufValue GgufValue::ofBool(bool v) {
    GgufValue value;
    value.type = GgufType::boolean;
    value.boolean = v;
    return value;
}
GgufValue GgufValue::ofString(std::string v) {
    GgufValue value;
    value.type = GgufType::string;
    value.text = std::move(v);
    return value;
}
GgufValue GgufValue::ofArray(GgufType elementType, std::vector<GgufValue> elements) {
    for (const auto& e : elements) {
        if (e.type != elementType)
            mismatch("Array element of type " + std::string(ggufTypeName(e.type)) + " in an array of " +
                     std::string(ggufTypeName(elementType)));
    }
    GgufValue value;
    value.type = GgufType::array;
    value.elementType = elementType;
    value.elements = std::move(elements);
    return value;
}
GgufValue GgufValue::ofStrings(const std::vector<std::string>& values) {
    std::vector<GgufValue> elements;
    for (const auto& v : values) elements.push_back(ofString(v));
    return ofArray(GgufType::string, std::move(elements));
}
GgufValue GgufValue::ofInt64s(const std::vector<std::int64_t>& values) {
    std::vector<GgufValue> elements;
    for (auto v : values) elements.push_back(ofInt64(v));
    return ofArray(GgufType::int64, std::move(elements));
}

bool GgufValue::isInteger() const noexcept {
    switch (type) {
    case GgufType::uint8:
    case GgufType::int8:
    case GgufType::uint16:
    case GgufType::int16:
    case GgufType::uint32:
    case GgufType::int32:
    case GgufType::uint64:
    case GgufType::int64:
        return true;
    default:
        return false;
    }
}

std::int64_t GgufValue::asInt64() const {
    switch (type) {
    case GgufType::uint8:
    case GgufType::uint16:
    case GgufType::uint32:
    case GgufType::uint64:
        if (unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            mismatch("Integer value too large");
        return static_cast<std::int64_t>(unsigned_);
    case GgufType::int8:
    case GgufType::int16:
    case GgufType::int32:
    case GgufType::int64:
        return integer;
    default:
        mismatch("Expected an integer, found " + std::string(ggufTypeName(type)));
    }
}

double GgufValue::asDouble() const {
    if (isFloat()) return real;
    if (isInteger()) {
        if (type == GgufType::uint64 || type == GgufType::uint32 || type == GgufType::uint16 ||
            type == GgufType::uint8) {
            return static_cast<double>(unsigned_);
        }
        return static_cast<double>(integer);
    }
    mismatch("Expected a number, found " + std::string(ggufTypeName(type)));
}

bool GgufValue::asBool() const {
    if (type != GgufType::boolean) mismatch("Expected a bool, found " + std::string(ggufTypeName(type)));
    return boolean;
}

const std::string& GgufValue::asString() const {
    if (type != GgufType::string) mismatch("Expected a string, found " + std::string(ggufTypeName(type)));
    return text;
}

namespace {

// The elements of an array value, each converted by `convert` (which throws for a wrong kind).
template <class T, class Convert>
std::vector<T> arrayOf(const GgufValue& value, Convert convert) {
    if (value.type != GgufType::array) mismatch("Expected an array, found " + std::string(ggufTypeName(value.type)));
    std::vector<T> values;
    values.reserve(value.elements.size());
    for (const auto& e : value.elements) values.push_back(convert(e));
    return values;
}

}  // namespace

std::vector<std::int64_t> GgufValue::asInt64Array() const {
    return arrayOf<std::int64_t>(*this, [](const GgufValue& e) { return e.asInt64(); });
}

std::vector<std::string> GgufValue::asStringArray() const {
    return arrayOf<std::string>(*this, [](const GgufValue& e) { return e.asString(); });
}

bool GgufValue::operator==(const GgufValue& o) const {
    if (type != o.type) return false;
    switch (type) {
    case GgufType::float32:
    case GgufType::float64:
        return real == o.real || (real != real && o.real != o.real);
    case GgufType::boolean:
        return boolean == o.boolean;
    case GgufType::string:
        return text == o.text;
    case GgufType::array:
        return elementType == o.elementType && elements == o.elements;
    default:
        return unsigned_ == o.unsigned_ && integer == o.integer;
    }
}

// ---- reading

GgufFile GgufFile::open(const std::filesystem::path& path) {
    const auto fd = quillmere::FileDescriptor::open(path, O_RDONLY);
    if (!fd) {
        throw RuntimeError(RuntimeError::Kind::ioError, "Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw RuntimeError(RuntimeError::Kind::ioError, "Not a regular file: " + path.string());
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->size = static_cast<std::size_t>(info.st_size);
    if (mapping->size > 0) {
        // Private and writable: tensors may be written by their users without touching the file.
        void* address = mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
        if (address == MAP_FAILED) {
            throw RuntimeError(RuntimeError::Kind::ioError,
                               "Cannot map " + path.string() + ": " + std::strerror(errno));
        }
        mapping->data = static_cast<std::uint8_t*>(address);
        mapping->mapped = true;
    }
    return parse(std::move(mapping), path);
}

GgufFile GgufFile::fromBytes(std::span<const std::uint8_t> bytes) {
    auto mapping = std::make_shared<Mapping>();
    // Over-allocate so the data section keeps any alignment the file asks for.
    mapping->owned.resize(bytes.size() + kTensorAlignment);
    auto base = reinterpret_cast<std::uintptr_t>(mapping->owned.data());
    const std::size_t shift = (kTensorAlignment - base % kTensorAlignment) % kTensorAlignment;
    mapping->data = mapping->owned.data() + shift;
    mapping->size = bytes.size();
    if (!bytes.empty()) std::memcpy(mapping->data, bytes.data(), bytes.size());
    return parse(std::move(mapping), {});
}

GgufFile GgufFile::parse(std::shared_ptr<Mapping> mapping, std::filesystem::path path) {
    GgufFile file;
    file.path_ = std::move(path);
    Cursor cursor(mapping->data, mapping->size);
    const auto magic = cursor.read<std::uint32_t>("the header");
    if (magic != kMagic) malformed("not a GGUF file (bad magic)");
    file.version_ = cursor.read<std::uint32_t>("the header");
    if (file.version_ != 2 && file.version_ != 3) malformed("unsupported version " + std::to_string(file.version_));
    const auto tensorCount = cursor.read<std::uint64_t>("the header");
    const auto kvCount = cursor.read<std::uint64_t>("the header");
    // A key takes at least 12 bytes (length + type), a tensor descriptor at least 24.
    if (kvCount > cursor.remaining() / 12) malformed("metadata count " + std::to_string(kvCount) + " exceeds the file");
    if (tensorCount > cursor.remaining() / 24)
        malformed("tensor count " + std::to_string(tensorCount) + " exceeds the file");

    for (std::uint64_t i = 0; i < kvCount; ++i) {
        std::string key = cursor.readString("a metadata key");
        const auto rawType = cursor.read<std::uint32_t>("a metadata type");
        if (!validType(rawType)) malformed("unknown value type " + std::to_string(rawType) + " for key " + key);
        GgufValue value = cursor.readValue(static_cast<GgufType>(rawType), 0);
        if (file.metadataIndex_.count(key)) malformed("duplicate key " + key);
        file.metadataIndex_.emplace(key, file.metadata_.size());
        file.metadata_.emplace_back(std::move(key), std::move(value));
    }
    if (const auto* alignment = file.find("general.alignment")) {
        if (!alignment->isInteger()) malformed("general.alignment is not an integer");
        const auto a = alignment->asInt64();
        if (a <= 0 || (a & (a - 1)) != 0 || a > 65536)
            malformed("alignment " + std::to_string(a) + " is not a power of two");
        file.alignment_ = static_cast<std::uint64_t>(a);
    }

    for (std::uint64_t i = 0; i < tensorCount; ++i) {
        GgufTensorInfo info;
        info.name = cursor.readString("a tensor name");
        const auto dims = cursor.read<std::uint32_t>("a tensor descriptor");
        if (dims > kMaxDims) malformed("tensor " + info.name + " has " + std::to_string(dims) + " dimensions");
        info.shape.assign(dims, 0);
        std::uint64_t elements = 1;
        // Product of the dimensions with 0 counted as 1: an empty tensor must still have strides
        // that fit, so [0, 2^40, 2^40] is refused like any tensor too large to address.
        std::uint64_t extentProduct = 1;
        constexpr std::uint64_t kMaxElements = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 8;
        for (std::uint32_t d = 0; d < dims; ++d) {
            const auto extent = cursor.read<std::uint64_t>("a tensor descriptor");
            const std::uint64_t counted = std::max<std::uint64_t>(extent, 1);
            if (extent > kMaxElements || extentProduct > kMaxElements / counted)
                malformed("tensor " + info.name + " is too large");
            extentProduct *= counted;
            elements *= extent;
            info.shape[dims - 1 - d] = static_cast<std::int64_t>(extent);
        }
        info.fileType = cursor.read<std::uint32_t>("a tensor descriptor");
        const auto type = dataTypeFromGgufCode(info.fileType);
        if (!type) {
            throw RuntimeError(RuntimeError::Kind::unsupportedDataType, "Unsupported GGUF tensor type " +
                                                                            std::to_string(info.fileType) +
                                                                            " for tensor " + info.name);
        }
        info.dataType = *type;
        info.offset = cursor.read<std::uint64_t>("a tensor descriptor");
        info.byteSize = elements * elementSize(info.dataType);
        if (info.offset % file.alignment_ != 0) malformed("tensor " + info.name + " is not aligned");
        if (file.tensorIndex_.count(info.name)) malformed("duplicate tensor " + info.name);
        file.tensorIndex_.emplace(info.name, file.tensors_.size());
        file.tensors_.push_back(std::move(info));
    }

    const std::uint64_t headerEnd = cursor.position();
    file.dataOffset_ = (headerEnd + file.alignment_ - 1) / file.alignment_ * file.alignment_;
    if (file.dataOffset_ > mapping->size && !file.tensors_.empty())
        malformed("data section starts past the end of the file");
    const std::uint64_t dataSize = mapping->size > file.dataOffset_ ? mapping->size - file.dataOffset_ : 0;
    for (const auto& info : file.tensors_) {
        if (info.offset > dataSize || info.byteSize > dataSize - info.offset) {
            malformed("data of tensor " + info.name + " runs past the end of the file");
        }
    }
    file.mapping_ = std::move(mapping);
    return file;
}

const GgufValue* GgufFile::find(std::string_view key) const noexcept {
    auto it = metadataIndex_.find(key);
    return it == metadataIndex_.end() ? nullptr : &metadata_[it->second].second;
}

std::int64_t GgufFile::integer(std::string_view key, std::int64_t fallback) const {
    const auto* v = find(key);
    return v ? v->asInt64() : fallback;
}

double GgufFile::real(std::string_view key, double fallback) const {
    const auto* v = find(key);
    return v ? v->asDouble() : fallback;
}

bool GgufFile::boolean(std::string_view key, bool fallback) const {
    const auto* v = find(key);
    return v ? v->asBool() : fallback;
}

std::string GgufFile::string(std::string_view key, std::string fallback) const {
    const auto* v = find(key);
    return v ? v->asString() : fallback;
}

const GgufTensorInfo* GgufFile::findTensor(std::string_view name) const noexcept {
    auto it = tensorIndex_.find(name);
    return it == tensorIndex_.end() ? nullptr : &tensors_[it->second];
}

std::optional<Tensor> GgufFile::tensor(std::string_view name) const {
    const auto* info = findTensor(name);
    if (!info) return std::nullopt;
    void* base = mapping_->data + dataOffset_ + info->offset;
    // An empty tensor reads nothing: a view over the mapping, whatever its other dimensions.
    if (info->byteSize == 0)
        return Tensor::adopt(mapping_->data, info->shape, info->dataType, {}, [keep = mapping_](void*) {});
    if (reinterpret_cast<std::uintptr_t>(base) % elementSize(info->dataType) != 0) {
        // A file with a small alignment can place a tensor off its element boundary; such a
        // tensor is copied rather than read through a misaligned pointer.
        Tensor copy = Tensor::allocate(info->shape, info->dataType, false);
        std::memcpy(copy.data(), base, static_cast<std::size_t>(info->byteSize));
        return copy;
    }
    return Tensor::adopt(base, info->shape, info->dataType, {}, [keep = mapping_](void*) {});
}

Tensor GgufFile::requireTensor(std::string_view name) const {
    auto t = tensor(name);
    if (!t) {
        throw RuntimeError(RuntimeError::Kind::missingTensor,
                           "Weight file " + (path_.empty() ? std::string("(in memory)") : path_.string()) +
                               " has no tensor " + std::string(name));
    }
    return *t;
}

}  // namespace quillmere::runtime
