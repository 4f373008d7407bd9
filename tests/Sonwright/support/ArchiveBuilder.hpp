#pragma once

#include <string>
#include <utility>
#include <vector>

// Writes the containers a NeMo archive is made of, so tests can build damaged or altered
// archives member by member.
namespace sonwright::testing {

struct TarMember {
    TarMember(std::string name, std::string content, char type = '0', std::string linkName = {})
        : name(std::move(name)), content(std::move(content)), type(type), linkName(std::move(linkName)) {}

    std::string name;
    std::string content;
    char type;             // '0' file, '5' folder, '2' symbolic link
    std::string linkName;  // for links
};

// An uncompressed ustar archive (names of up to 100 bytes) ending in two zero blocks.
std::string tarArchive(const std::vector<TarMember>& members);

// A zip of stored entries with their CRCs; with `zip64` the end records and every entry's
// sizes and offset take their ZIP64 form.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries, bool zip64 = false);

}  // namespace sonwright::testing
