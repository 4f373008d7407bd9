#include "Sonwright/support/ArchiveBuilder.hpp"

#include "Platform/Compression/Crc32.hpp"

#include <cstdint>
#include <cstring>
#include <span>

namespace sonwright::testing {

namespace {

// Zero-padded octal digits filling width - 1 bytes, then a NUL.
void octal(char* field, std::size_t width, std::uint64_t value) {
    for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
    field[width - 1] = '\0';
}

template <class T>
void put(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t crcOf(const std::string& s) {
    return quillmere::compression::crc32(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

std::string tarArchive(const std::vector<TarMember>& members) {
    std::string out;
    for (const auto& m : members) {
        char header[512] = {};
        std::memcpy(header, m.name.data(), std::min<std::size_t>(m.name.size(), 100));
        octal(header + 100, 8, 0644);
        octal(header + 108, 8, 0);
        octal(header + 116, 8, 0);
        octal(header + 124, 12, m.type == '0' ? m.content.size() : 0);
        octal(header + 136, 12, 0);
        header[156] = m.type;
        std::memcpy(header + 157, m.linkName.data(), std::min<std::size_t>(m.linkName.size(), 100));
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        octal(header + 148, 7, sum);
        out.append(header, sizeof header);
        if (m.type == '0') {
            out += m.content;
            out.append((512 - m.content.size() % 512) % 512, '\0');
        }
    }
    out.append(1024, '\0');
    return out;
}

std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries, bool zip64) {
    std::string out, directory;
    const std::uint32_t marker = 0xffffffff;
    for (const auto& [name, content] : entries) {
        const std::uint64_t offset = out.size();
        const std::uint32_t crc = crcOf(content);
        put<std::uint32_t>(out, 0x04034b50);
        put<std::uint16_t>(out, zip64 ? 45 : 20);
        put<std::uint16_t>(out, 0);
        put<std::uint16_t>(out, 0);
        put<std::uint32_t>(out, 0);
        put<std::uint32_t>(out, crc);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(content.size()));
        put<std::uint32_t>(out, static_cast<std::uint32_t>(content.size()));
        put<std::uint16_t>(out, static_cast<std::uint16_t>(name.size()));
        put<std::uint16_t>(out, 0);
        out += name;
        out += content;

        put<std::uint32_t>(directory, 0x02014b50);
        put<std::uint16_t>(directory, zip64 ? 45 : 20);
        put<std::uint16_t>(directory, zip64 ? 45 : 20);
        put<std::uint16_t>(directory, 0);
        put<std::uint16_t>(directory, 0);
        put<std::uint32_t>(directory, 0);
        put<std::uint32_t>(directory, crc);
        put<std::uint32_t>(directory, zip64 ? marker : static_cast<std::uint32_t>(content.size()));
        put<std::uint32_t>(directory, zip64 ? marker : static_cast<std::uint32_t>(content.size()));
        put<std::uint16_t>(directory, static_cast<std::uint16_t>(name.size()));
        put<std::uint16_t>(directory, zip64 ? 28 : 0);
        put<std::uint16_t>(directory, 0);
        put<std::uint16_t>(directory, 0);
        put<std::uint16_t>(directory, 0);
        put<std::uint32_t>(directory, 0);
        put<std::uint32_t>(directory, zip64 ? marker : static_cast<std::uint32_t>(offset));
        directory += name;
        if (zip64) {
            put<std::uint16_t>(directory, 0x0001);
            put<std::uint16_t>(directory, 24);
            put<std::uint64_t>(directory, content.size());
            put<std::uint64_t>(directory, content.size());
            put<std::uint64_t>(directory, offset);
        }
    }
    const std::uint64_t directoryOffset = out.size();
    out += directory;
    if (zip64) {
        const std::uint64_t record = out.size();
        put<std::uint32_t>(out, 0x06064b50);
        put<std::uint64_t>(out, 44);
        put<std::uint16_t>(out, 45);
        put<std::uint16_t>(out, 45);
        put<std::uint32_t>(out, 0);
        put<std::uint32_t>(out, 0);
        put<std::uint64_t>(out, entries.size());
        put<std::uint64_t>(out, entries.size());
        put<std::uint64_t>(out, directory.size());
        put<std::uint64_t>(out, directoryOffset);
        put<std::uint32_t>(out, 0x07064b50);
        put<std::uint32_t>(out, 0);
        put<std::uint64_t>(out, record);
        put<std::uint32_t>(out, 1);
    }
    put<std::uint32_t>(out, 0x06054b50);
    put<std::uint16_t>(out, 0);
    put<std::uint16_t>(out, 0);
    put<std::uint16_t>(out, zip64 ? 0xffff : static_cast<std::uint16_t>(entries.size()));
    put<std::uint16_t>(out, zip64 ? 0xffff : static_cast<std::uint16_t>(entries.size()));
    put<std::uint32_t>(out, zip64 ? marker : static_cast<std::uint32_t>(directory.size()));
    put<std::uint32_t>(out, zip64 ? marker : static_cast<std::uint32_t>(directoryOffset));
    put<std::uint16_t>(out, 0);
    return out;
}

}  // namespace sonwright::testing
