#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonwright/Convert/StateDictPickle.hpp"
#include "Sonwright/Convert/StoredZip.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright::convert {

// A PyTorch state dict saved with torch.save ("model_weights.ckpt"): a zip of "<p>/data.pkl",
// one "<p>/data/<key>" storage per key and "<p>/version", read in place. Each tensor is a view of
// its storage's bytes with the pickle's offset, shape and strides, so tensors that share one
// storage or are strided come out as saved.
class TorchCheckpoint {
public:
    // `bytes` must stay mapped while `owner` lives; tensors keep `owner` alive.
    TorchCheckpoint(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner, std::string label);

    const std::string& label() const noexcept { return label_; }
    // Every tensor's name, in the pickle's order.
    std::vector<std::string> names() const;
    bool has(std::string_view name) const noexcept;
    const PickledTensor& describe(std::string_view name) const;
    // The element type of a tensor, or nothing for one the runtime has no type for (bfloat16,
    // 8- and 16-bit integers, booleans).
    std::optional<quillmere::runtime::DataType> dataType(std::string_view name) const;
    // A view of the tensor's elements. ConversionError when its element type has no runtime
    // type (unsupportedContent) or its layout reaches past its storage (malformedArchive).
    quillmere::runtime::Tensor tensor(std::string_view name) const;
    // Checks the CRC of the storage behind a tensor (each storage once per checkpoint).
    void verify(std::string_view name);

private:
    const ZipEntry& storageEntry(const PickledTensor& t) const;

    std::shared_ptr<const void> owner_;
    std::string label_;
    StoredZip zip_;
    std::string prefix_;
    std::vector<PickledTensor> tensors_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::map<std::string, bool, std::less<>> verified_;
};

}  // namespace sonwright::convert
