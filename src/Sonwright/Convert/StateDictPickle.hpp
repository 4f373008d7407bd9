#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonwright::convert {

// One tensor of a pickled state dict: where its elements lie in the checkpoint's storages.
struct PickledTensor {
    std::string name;         // the state-dict key
    std::string storageType;  // "FloatStorage", "HalfStorage", "LongStorage", ...
    std::string storageKey;   // the storage record's name in the checkpoint ("0", "1", ...)
    std::int64_t storageElements = 0;
    std::int64_t storageOffset = 0;  // in elements
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;  // in elements
};

// Reads the pickle ("data.pkl") of a PyTorch state dict with a small interpreter that knows
// only what such a pickle holds: protocol 2 to 4 framing, memo, marks, tuples, lists, dicts,
// numbers, strings, the OrderedDict and tensor-rebuild globals, the typed-storage classes and
// persistent storage references. Nothing is ever imported or called: every other instruction
// or global (code execution, object construction, extensions) is refused with
// ConversionError(unsupportedContent) naming it, and a pickle that is cut short, nests too deep
// or does not end in a dict is refused as malformedArchive. Entries whose value is not a tensor
// (plain numbers or strings) are left out; the dict's attributes (its "_metadata") are ignored.
std::vector<PickledTensor> readStateDictPickle(std::span<const std::uint8_t> pickle, const std::string& label);

}  // namespace sonwright::convert
