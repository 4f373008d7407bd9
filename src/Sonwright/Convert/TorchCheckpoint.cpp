#include "Sonwright/Convert/TorchCheckpoint.hpp"

#include "Sonwright/Convert/ConversionError.hpp"

#include <limits>

namespace sonwright::convert {

using quillmere::runtime::DataType;
using quillmere::runtime::Tensor;

namespace {

std::optional<DataType> dataTypeOfStorage(const std::string& storage) {
    if (storage == "FloatStorage") return DataType::float32;
    if (storage == "HalfStorage") return DataType::float16;
    if (storage == "DoubleStorage") return DataType::float64;
    if (storage == "LongStorage") return DataType::int64;
    if (storage == "IntStorage") return DataType::int32;
    return std::nullopt;
}

std::size_t storageElementSize(const std::string& storage) {
    if (storage == "DoubleStorage" || storage == "LongStorage") return 8;
    if (storage == "FloatStorage" || storage == "IntStorage") return 4;
    if (storage == "HalfStorage" || storage == "BFloat16Storage" || storage == "ShortStorage") return 2;
    return 1;
}

}  // namespace

TorchCheckpoint::TorchCheckpoint(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner,
                                 std::string label)
    : owner_(std::move(owner)), label_(std::move(label)), zip_(bytes, label_) {
    // The records share one folder named after the file the dict was saved to: take it from
    // the pickle's own entry rather than assuming it.
    const ZipEntry* pickle = nullptr;
    for (const auto& e : zip_.entries()) {
        const auto slash = e.name.find('/');
        if (slash != std::string::npos && e.name.compare(slash, std::string::npos, "/data.pkl") == 0) {
            pickle = &e;
            prefix_ = e.name.substr(0, slash);
            break;
        }
    }
    if (!pickle) {
        throw ConversionError(ConversionError::Kind::missingMember,
                              "The checkpoint " + label_ + " holds no data.pkl: it is not a PyTorch checkpoint");
    }
    if (const auto* order = zip_.find(prefix_ + "/byteorder")) {
        const std::string_view text(reinterpret_cast<const char*>(order->data.data()), order->data.size());
        if (text != "little") {
            throw ConversionError(ConversionError::Kind::unsupportedContent,
                                  "The checkpoint " + label_ + " stores its tensors big-endian");
        }
    }
    zip_.verify(*pickle);
    tensors_ = readStateDictPickle(pickle->data, label_);
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
        if (!index_.emplace(tensors_[i].name, i).second) {
            throw ConversionError(ConversionError::Kind::malformedArchive,
                                  "The checkpoint " + label_ + " names the tensor " + tensors_[i].name + " twice");
        }
    }
}

std::vector<std::string> TorchCheckpoint::names() const {
    std::vector<std::string> out;
    out.reserve(tensors_.size());
    for (const auto& t : tensors_) out.push_back(t.name);
    return out;
}

bool TorchCheckpoint::has(std::string_view name) const noexcept { return index_.find(name) != index_.end(); }

const PickledTensor& TorchCheckpoint::describe(std::string_view name) const {
    auto found = index_.find(name);
    if (found == index_.end()) {
        throw ConversionError(ConversionError::Kind::tensorMismatch,
                              "The checkpoint " + label_ + " holds no tensor " + std::string(name));
    }
    return tensors_[found->second];
}

std::optional<DataType> TorchCheckpoint::dataType(std::string_view name) const {
    return dataTypeOfStorage(describe(name).storageType);
}

const ZipEntry& TorchCheckpoint::storageEntry(const PickledTensor& t) const {
    const ZipEntry* entry = zip_.find(prefix_ + "/data/" + t.storageKey);
    if (!entry) {
        throw ConversionError(ConversionError::Kind::malformedArchive,
                              "The checkpoint " + label_ + " lacks the storage of " + t.name);
    }
    return *entry;
}

Tensor TorchCheckpoint::tensor(std::string_view name) const {
    const PickledTensor& t = describe(name);
    const auto type = dataTypeOfStorage(t.storageType);
    if (!type) {
        throw ConversionError(ConversionError::Kind::unsupportedContent, "The tensor " + t.name + " of " + label_ +
                                                                             " is stored as " + t.storageType +
                                                                             ", which the model runtime cannot hold");
    }
    const ZipEntry& entry = storageEntry(t);
    const std::size_t element = storageElementSize(t.storageType);
    auto broken = [&](const std::string& what) {
        throw ConversionError(ConversionError::Kind::malformedArchive,
                              "The checkpoint " + label_ + " is damaged: the tensor " + t.name + " " + what);
    };
    if (static_cast<std::uint64_t>(t.storageElements) > entry.data.size() / element) {
        broken("claims more elements than its storage holds");
    }
    // The element furthest into the storage that the layout reaches (none when a dimension is 0).
    std::uint64_t last = static_cast<std::uint64_t>(t.storageOffset);
    bool empty = false;
    for (std::size_t d = 0; d < t.shape.size(); ++d) {
        if (t.shape[d] == 0) empty = true;
        if (t.shape[d] > 0) {
            const auto reach = static_cast<std::uint64_t>(t.shape[d] - 1);
            if (t.strides[d] > 0 &&
                reach > (std::numeric_limits<std::uint64_t>::max() - last) / static_cast<std::uint64_t>(t.strides[d])) {
                broken("reaches past its storage");
            }
            last += reach * static_cast<std::uint64_t>(t.strides[d]);
        }
    }
    if (!empty && last >= static_cast<std::uint64_t>(t.storageElements)) broken("reaches past its storage");
    if (static_cast<std::uint64_t>(t.storageOffset) > static_cast<std::uint64_t>(t.storageElements)) {
        broken("starts past its storage");
    }
    auto* data = const_cast<std::uint8_t*>(entry.data.data()) + static_cast<std::size_t>(t.storageOffset) * element;
    const std::size_t available = static_cast<std::size_t>(t.storageElements - t.storageOffset) * element;
    // The mapping is read-only: nothing writes through these views, and they keep it mapped.
    auto owner = owner_;
    return Tensor::adopt(
        data, t.shape, *type, t.strides, [owner](void*) {}, available);
}

void TorchCheckpoint::verify(std::string_view name) {
    const PickledTensor& t = describe(name);
    if (verified_[t.storageKey]) return;
    zip_.verify(storageEntry(t));
    verified_[t.storageKey] = true;
}

}  // namespace sonwright::convert
