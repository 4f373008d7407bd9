#pragma once

#include "Sonwright/Convert/MappedFile.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonwright::convert {

// One regular file of an archive: its name inside the archive (without a leading "./") and
// its bytes, in place in the archive's mapping.
struct ArchiveMember {
    std::string name;
    std::span<const std::uint8_t> data;
};

// A NeMo model archive (".nemo"): an uncompressed tar holding model_config.yaml,
// model_weights.ckpt and the tokenizer's files. The tar is indexed, never extracted: each
// member is read where it lies in the mapped file. ustar, PAX ("x" records for path and size,
// "g" records ignored) and GNU long names are understood.
//
// Refused with ConversionError: a compressed archive (unsupportedContent); a bad header
// checksum, a member or header running past the end of the file, a file that ends without
// the end-of-archive block (truncation), a member named twice (malformedArchive); a member
// whose name is absolute or climbs with "..", or that is a link or a device (malformedArchive:
// nothing in a model archive may point outside its folder).
class NemoArchive {
public:
    static NemoArchive open(const std::filesystem::path& path);

    const std::filesystem::path& path() const noexcept { return file_.path(); }
    const MappedFile& file() const noexcept { return file_; }
    const std::vector<ArchiveMember>& members() const noexcept { return members_; }

    // The member of that name, or nullptr.
    const ArchiveMember* find(std::string_view name) const noexcept;
    // The member of that name; ConversionError(missingMember) naming it when absent.
    const ArchiveMember& member(std::string_view name) const;

private:
    explicit NemoArchive(MappedFile file);

    MappedFile file_;
    std::vector<ArchiveMember> members_;
};

}  // namespace sonwright::convert
