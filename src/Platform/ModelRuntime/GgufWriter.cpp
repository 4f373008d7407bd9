#include "Platform/ModelRuntime/Gguf.hpp"

#include "Core/AtomicFile.hpp"

#include <cstring>

namespace quillmere::runtime {

namespace {

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
    const auto at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

void putString(std::vector<std::uint8_t>& out, const std::string& text) {
    put<std::uint64_t>(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void putValue(std::vector<std::uint8_t>& out, const GgufValue& value) {
    switch (value.type) {
    case GgufType::uint8:
        put<std::uint8_t>(out, static_cast<std::uint8_t>(value.unsigned_));
        break;
    case GgufType::int8:
        put<std::int8_t>(out, static_cast<std::int8_t>(value.integer));
        break;
    case GgufType::uint16:
        put<std::uint16_t>(out, static_cast<std::uint16_t>(value.unsigned_));
        break;
    case GgufType::int16:
        put<std::int16_t>(out, static_cast<std::int16_t>(value.integer));
        break;
    case GgufType::uint32:
        put<std::uint32_t>(out, static_cast<std::uint32_t>(value.unsigned_));
        break;
    case GgufType::int32:
        put<std::int32_t>(out, static_cast<std::int32_t>(value.integer));
        break;
    case GgufType::uint64:
        put<std::uint64_t>(out, value.unsigned_);
        break;
    case GgufType::int64:
        put<std::int64_t>(out, value.integer);
        break;
    case GgufType::float32:
        put<float>(out, static_cast<float>(value.real));
        break;
    case GgufType::float64:
        put<double>(out, value.real);
        break;
    case GgufType::boolean:
        put<std::uint8_t>(out, value.boolean ? 1 : 0);
        break;
    case GgufType::string:
        putString(out, value.text);
        break;
    case GgufType::array:
        put<std::uint32_t>(out, static_cast<std::uint32_t>(value.elementType));
        put<std::uint64_t>(out, value.elements.size());
        for (const auto& e : value.elements) putValue(out, e);
        break;
    }
}

}  // namespace

GgufWriter::GgufWriter(std::uint32_t alignment) : alignment_(alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        throw RuntimeError(RuntimeError::Kind::invalidArgument, "GGUF alignment must be a power of two");
    }
    if (alignment != 32) set("general.alignment", GgufValue::ofUInt32(alignment));
}

void GgufWriter::set(std::string key, GgufValue value) {
    for (auto& [k, v] : metadata_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    metadata_.emplace_back(std::move(key), std::move(value));
}

void GgufWriter::addTensor(std::string name, const Tensor& tensor) {
    addTensor(std::move(name), tensor, tensor.dataType());
}

void GgufWriter::addTensor(std::string name, const Tensor& tensor, DataType storedAs) {
    for (const auto& p : tensors_) {
        if (p.name == name) throw RuntimeError(RuntimeError::Kind::invalidArgument, "Tensor " + name + " added twice");
    }
    tensors_.push_back({std::move(name), tensor, storedAs});
}

void GgufWriter::stream(const std::function<void(std::string_view)>& sink) const {
    // The header and descriptors are small; the tensors go out one at a time as they lie.
    std::vector<std::uint8_t> out;
    put<std::uint32_t>(out, 0x46554747);
    put<std::uint32_t>(out, 3);
    put<std::uint64_t>(out, tensors_.size());
    put<std::uint64_t>(out, metadata_.size());
    for (const auto& [key, value] : metadata_) {
        putString(out, key);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(value.type));
        putValue(out, value);
    }
    std::uint64_t offset = 0;
    for (const auto& p : tensors_) {
        putString(out, p.name);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(p.tensor.rank()));
        for (std::size_t d = p.tensor.rank(); d-- > 0;)
            put<std::uint64_t>(out, static_cast<std::uint64_t>(p.tensor.shape()[d]));
        put<std::uint32_t>(out, ggufCodeFromDataType(p.storedAs));
        put<std::uint64_t>(out, offset);
        const auto bytes = static_cast<std::uint64_t>(p.tensor.count()) * elementSize(p.storedAs);
        offset += (bytes + alignment_ - 1) / alignment_ * alignment_;
    }
    out.resize((out.size() + alignment_ - 1) / alignment_ * alignment_, 0);
    auto send = [&](const void* data, std::size_t size) {
        if (size) sink(std::string_view(static_cast<const char*>(data), size));
    };
    send(out.data(), out.size());
    const std::vector<char> padding(alignment_, 0);
    for (const auto& p : tensors_) {
        const auto bytes = static_cast<std::size_t>(p.tensor.count()) * elementSize(p.storedAs);
        if (bytes == 0) continue;
        // A strided view or another element type becomes one dense copy, the most this writer
        // ever holds.
        const Tensor dense = p.tensor.dataType() == p.storedAs ? p.tensor.contiguous() : p.tensor.converted(p.storedAs);
        send(dense.data(), bytes);
        send(padding.data(), (alignment_ - bytes % alignment_) % alignment_);
    }
}

std::vector<std::uint8_t> GgufWriter::bytes() const {
    std::vector<std::uint8_t> out;
    stream([&](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    return out;
}

void GgufWriter::write(const std::filesystem::path& path) const {
    namespace fs = std::filesystem;
    // Weight files hold nothing private: readable by others, as a plain write would leave them.
    constexpr auto mode =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    try {
        writeFileAtomically(
            path, [this](const FileSink& sink) { stream(sink); }, mode);
    } catch (const FileError& error) {
        throw RuntimeError(RuntimeError::Kind::ioError, error.what());
    }
}

}  // namespace quillmere::runtime
