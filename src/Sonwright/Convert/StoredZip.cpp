#include "Sonwright/Convert/StoredZip.hpp"

#include "Platform/Compression/Crc32.hpp"
#include "Sonwright/Convert/ConversionError.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace sonwright::convert {

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::uint16_t kZip64Extra = 0x0001;

template <class T>
T readLE(std::span<const std::uint8_t> bytes, std::size_t at) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
    return value;
}

}  // namespace

void StoredZip::malformed(const std::string& what) const {
    throw ConversionError(ConversionError::Kind::malformedArchive, "The checkpoint " + label_ + " is damaged: " + what);
}

StoredZip::StoredZip(std::span<const std::uint8_t> bytes, std::string label) : bytes_(bytes), label_(std::move(label)) {
    const std::size_t size = bytes.size();
    auto has = [&](std::size_t at, std::size_t length) { return at <= size && length <= size - at; };

    // The end-of-directory record: the last one whose comment reaches exactly to the end.
    if (size < kEndOfDirectorySize) malformed("it is too short to be a zip archive (truncated)");
    std::optional<std::size_t> end;
    const std::size_t lowest = size > kEndOfDirectorySize + 0xffff ? size - kEndOfDirectorySize - 0xffff : 0;
    for (std::size_t at = size - kEndOfDirectorySize + 1; at-- > lowest;) {
        if (readLE<std::uint32_t>(bytes, at) == kEndOfDirectory &&
            at + kEndOfDirectorySize + readLE<std::uint16_t>(bytes, at + 20) == size) {
            end = at;
            break;
        }
    }
    if (!end) malformed("its end-of-directory record is missing (truncated)");

    std::uint64_t count = readLE<std::uint16_t>(bytes, *end + 10);
    std::uint64_t directorySize = readLE<std::uint32_t>(bytes, *end + 12);
    std::uint64_t directoryOffset = readLE<std::uint32_t>(bytes, *end + 16);
    if (readLE<std::uint16_t>(bytes, *end + 4) != 0 || readLE<std::uint16_t>(bytes, *end + 6) != 0) {
        malformed("it spans several disks");
    }
    const bool needs64 = count == 0xffff || directorySize == 0xffffffff || directoryOffset == 0xffffffff;
    if (*end >= 20 && readLE<std::uint32_t>(bytes, *end - 20) == kZip64Locator) {
        const std::uint64_t at = readLE<std::uint64_t>(bytes, *end - 20 + 8);
        if (!has(at, 56) || readLE<std::uint32_t>(bytes, at) != kZip64EndOfDirectory) {
            malformed("its ZIP64 end-of-directory record is missing");
        }
        count = readLE<std::uint64_t>(bytes, at + 32);
        directorySize = readLE<std::uint64_t>(bytes, at + 40);
        directoryOffset = readLE<std::uint64_t>(bytes, at + 48);
    } else if (needs64) {
        malformed("its ZIP64 records are missing");
    }
    if (!has(directoryOffset, directorySize)) malformed("its central directory lies outside the file");

    std::size_t at = static_cast<std::size_t>(directoryOffset);
    const std::size_t directoryEnd = at + static_cast<std::size_t>(directorySize);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at + 46 > directoryEnd || readLE<std::uint32_t>(bytes, at) != kDirectoryEntry) {
            malformed("its central directory is cut short");
        }
        const auto flags = readLE<std::uint16_t>(bytes, at + 8);
        const auto method = readLE<std::uint16_t>(bytes, at + 10);
        const auto crc = readLE<std::uint32_t>(bytes, at + 16);
        std::uint64_t compressed = readLE<std::uint32_t>(bytes, at + 20);
        std::uint64_t uncompressed = readLE<std::uint32_t>(bytes, at + 24);
        const std::size_t nameLength = readLE<std::uint16_t>(bytes, at + 28);
        const std::size_t extraLength = readLE<std::uint16_t>(bytes, at + 30);
        const std::size_t commentLength = readLE<std::uint16_t>(bytes, at + 32);
        std::uint64_t localOffset = readLE<std::uint32_t>(bytes, at + 42);
        const std::size_t recordEnd = at + 46 + nameLength + extraLength + commentLength;
        if (recordEnd > directoryEnd) malformed("its central directory is cut short");
        std::string name(reinterpret_cast<const char*>(bytes.data() + at + 46), nameLength);

        // ZIP64 extra field: the 64-bit values of the fields set to their maximum, in this order.
        for (std::size_t e = at + 46 + nameLength; e + 4 <= at + 46 + nameLength + extraLength;) {
            const auto id = readLE<std::uint16_t>(bytes, e);
            const std::size_t length = readLE<std::uint16_t>(bytes, e + 2);
            if (e + 4 + length > at + 46 + nameLength + extraLength)
                malformed("an extra field of " + name + " is cut short");
            if (id == kZip64Extra) {
                std::size_t f = e + 4;
                auto next = [&](std::uint64_t& value) {
                    if (f + 8 > e + 4 + length) malformed("the ZIP64 field of " + name + " is cut short");
                    value = readLE<std::uint64_t>(bytes, f);
                    f += 8;
                };
                if (uncompressed == 0xffffffff) next(uncompressed);
                if (compressed == 0xffffffff) next(compressed);
                if (localOffset == 0xffffffff) next(localOffset);
            }
            e += 4 + length;
        }
        at = recordEnd;

        if (flags & 0x1) {
            throw ConversionError(ConversionError::Kind::unsupportedContent,
                                  "The checkpoint " + label_ + " holds an encrypted entry, " + name);
        }
        if (method != 0 || compressed != uncompressed) {
            throw ConversionError(ConversionError::Kind::unsupportedContent,
                                  "The checkpoint " + label_ + " holds a compressed entry, " + name +
                                      "; PyTorch stores its entries uncompressed");
        }
        if (!has(localOffset, 30) || readLE<std::uint32_t>(bytes, localOffset) != kLocalHeader) {
            malformed("the local header of " + name + " is missing");
        }
        const std::uint64_t dataOffset = localOffset + 30 + readLE<std::uint16_t>(bytes, localOffset + 26) +
                                         readLE<std::uint16_t>(bytes, localOffset + 28);
        if (!has(dataOffset, uncompressed)) malformed("the entry " + name + " runs past the end (truncated)");
        entries_.push_back({std::move(name),
                            bytes.subspan(static_cast<std::size_t>(dataOffset), static_cast<std::size_t>(uncompressed)),
                            crc});
    }
}

const ZipEntry* StoredZip::find(std::string_view name) const noexcept {
    for (const auto& e : entries_) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

void StoredZip::verify(const ZipEntry& entry) const {
    if (quillmere::compression::crc32(entry.data) != entry.crc)
        malformed("the entry " + entry.name + " does not match its checksum");
}

}  // namespace sonwright::convert
