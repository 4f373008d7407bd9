#pragma once

#include <stdexcept>
#include <string>

namespace sonwright::convert {

// Why a checkpoint archive could not become model folders; what() names the file, member,
// field or tensor at fault.
class ConversionError : public std::runtime_error {
public:
    enum class Kind {
        // The tar, zip or pickle structure is broken or truncated, or a member would leave the folder.
        malformedArchive,
        // The archive holds something this reader does not accept: a pickle instruction or
        // global a state dict never uses, a compressed entry, an element type without a kernel.
        unsupportedContent,
        // A member the conversion needs is not in the archive.
        missingMember,
        // model_config.yaml lacks a field, holds one of the wrong kind, or asks for what the
        // networks do not compute.
        invalidConfiguration,
        // A tensor is missing, unexpected or of another shape than the configuration implies.
        tensorMismatch,
        // The tokenizer cannot be read or does not match the vocabulary size.
        invalidTokenizer,
        // A requested output is not one this converter makes.
        unknownOutput,
    };

    ConversionError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace sonwright::convert
