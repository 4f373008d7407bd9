#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright::convert {

// One entry of a zip archive, in place in the archive's bytes.
struct ZipEntry {
    std::string name;
    std::span<const std::uint8_t> data;
    std::uint32_t crc = 0;  // as the central directory records it
};

// The zip container of a PyTorch checkpoint, read from its central directory (ZIP64 records
// included). PyTorch stores every entry uncompressed, so entries are views of the bytes given
// here; a compressed or encrypted entry is refused (ConversionError unsupportedContent), and
// any record that is missing, inconsistent or runs past the end is refused as malformedArchive.
class StoredZip {
public:
    // `label` names the archive in messages ("model_weights.ckpt").
    StoredZip(std::span<const std::uint8_t> bytes, std::string label);

    const std::vector<ZipEntry>& entries() const noexcept { return entries_; }
    const ZipEntry* find(std::string_view name) const noexcept;
    // ConversionError(malformedArchive) when the entry's bytes do not sum to its recorded CRC.
    void verify(const ZipEntry& entry) const;

private:
    [[noreturn]] void malformed(const std::string& what) const;

    std::span<const std::uint8_t> bytes_;
    std::string label_;
    std::vector<ZipEntry> entries_;
};

}  // namespace sonwright::convert
