#include "Sonwright/Convert/NemoArchive.hpp"

#include "Sonwright/Convert/ConversionError.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace sonwright::convert {

namespace {

constexpr std::size_t kBlock = 512;

[[noreturn]] void malformed(const std::filesystem::path& path, const std::string& what) {
    throw ConversionError(ConversionError::Kind::malformedArchive,
                          "The model archive " + path.filename().string() + " is damaged: " + what);
}

std::string_view field(std::span<const std::uint8_t> header, std::size_t offset, std::size_t length) {
    const char* begin = reinterpret_cast<const char*>(header.data()) + offset;
    const auto end = std::find(begin, begin + length, '\0');
    return {begin, static_cast<std::size_t>(end - begin)};
}

// An octal field (spaces and NULs around it allowed), or a base-256 one (high bit of the first
// byte set) as GNU tar writes sizes of 8 GiB and more.
std::optional<std::uint64_t> numberField(std::span<const std::uint8_t> header, std::size_t offset, std::size_t length) {
    if (header[offset] & 0x80) {
        std::uint64_t value = header[offset] & 0x3f;
        if (header[offset] & 0x40) return std::nullopt;  // negative
        for (std::size_t i = 1; i < length; ++i) {
            if (value >> 56) return std::nullopt;
            value = (value << 8) | header[offset + i];
        }
        return value;
    }
    std::uint64_t value = 0;
    bool digits = false, ended = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(header[offset + i]);
        if (c >= '0' && c <= '7' && !ended) {
            if (value >> 60) return std::nullopt;
            value = value * 8 + static_cast<std::uint64_t>(c - '0');
            digits = true;
        } else if (c == ' ' || c == '\0') {
            ended = ended || digits;
        } else {
            return std::nullopt;
        }
    }
    return digits ? std::optional<std::uint64_t>(value) : std::nullopt;
}

bool checksumMatches(std::span<const std::uint8_t> header) {
    const auto stored = numberField(header, 148, 8);
    if (!stored) return false;
    std::uint64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= 148 && i < 156;
        const std::uint8_t byte = inField ? ' ' : header[i];
        unsignedSum += byte;
        signedSum += static_cast<std::int8_t>(byte);
    }
    return *stored == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum;
}

bool isZeroBlock(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// "path" and "size" of a PAX extended header ("<length> <key>=<value>\n" records).
struct PaxOverrides {
    std::optional<std::string> path;
    bool hasSize = false;
    std::uint64_t size = 0;
};

void readPaxRecords(std::span<const std::uint8_t> data, PaxOverrides& pax, const std::filesystem::path& archive) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\0') break;  // padding after the last record
        std::size_t length = 0, digitsEnd = at;
        while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') {
            length = length * 10 + static_cast<std::size_t>(text[digitsEnd] - '0');
            if (length > text.size()) malformed(archive, "an extended header record is longer than its header");
            ++digitsEnd;
        }
        if (digitsEnd == at || digitsEnd >= text.size() || text[digitsEnd] != ' ' || length > text.size() - at ||
            length < digitsEnd - at + 2 || text[at + length - 1] != '\n') {
            malformed(archive, "an extended header record is malformed");
        }
        const std::string_view record = text.substr(digitsEnd + 1, at + length - 1 - (digitsEnd + 1));
        const auto equals = record.find('=');
        if (equals == std::string_view::npos) malformed(archive, "an extended header record has no value");
        const std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
        if (key == "path") pax.path = std::string(value);
        if (key == "size") {
            std::uint64_t n = 0;
            if (value.empty()) malformed(archive, "an extended header gives an empty size");
            for (char c : value) {
                if (c < '0' || c > '9' || n > (std::uint64_t{1} << 58)) {
                    malformed(archive, "an extended header gives a bad size");
                }
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            pax.size = n;
            pax.hasSize = true;
        }
        at += length;
    }
}

// The member's name inside the archive's folder: "./" prefixes dropped. Empty for the folder
// itself. A name that is absolute or climbs out is refused.
std::string memberName(const std::string& raw, const std::filesystem::path& archive) {
    std::string name = raw;
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name == ".") name.clear();
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (!name.empty() && name.front() == '/') {
        throw ConversionError(ConversionError::Kind::malformedArchive,
                              "The model archive " + archive.filename().string() + " holds a member, '" + raw +
                                  "', that would leave the archive's folder");
    }
    std::size_t start = 0;
    while (start <= name.size() && !name.empty()) {
        const auto end = name.find('/', start);
        const std::string_view part =
            std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            throw ConversionError(ConversionError::Kind::malformedArchive,
                                  "The model archive " + archive.filename().string() + " holds a member, '" + raw +
                                      "', that would leave the archive's folder");
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return name;
}

}  // namespace

NemoArchive::NemoArchive(MappedFile file) : file_(std::move(file)) {}

NemoArchive NemoArchive::open(const std::filesystem::path& path) {
    NemoArchive archive(MappedFile::open(path));
    const auto bytes = archive.file_.bytes();
    if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        throw ConversionError(ConversionError::Kind::unsupportedContent,
                              "The model archive " + path.filename().string() +
                                  " is compressed; only uncompressed .nemo archives are read");
    }

    std::optional<std::string> longName;
    PaxOverrides pax;
    std::set<std::string, std::less<>> seen;
    std::size_t at = 0;
    bool ended = false;
    while (!ended) {
        if (bytes.size() - at < kBlock) {
            malformed(path, bytes.size() == at ? "it ends before its end-of-archive block (truncated)"
                                               : "it ends inside a member header (truncated)");
        }
        const auto header = bytes.subspan(at, kBlock);
        if (isZeroBlock(header)) {
            ended = true;
            break;
        }
        if (!checksumMatches(header)) malformed(path, "a member header's checksum does not match");
        const auto headerSize = numberField(header, 124, 12);
        if (!headerSize) malformed(path, "a member header gives no size");
        const char type = static_cast<char>(header[156]);
        const std::uint64_t size = pax.hasSize && type != 'x' && type != 'g' ? pax.size : *headerSize;
        const std::size_t dataStart = at + kBlock;
        if (size > bytes.size() - dataStart) malformed(path, "a member runs past the end of the file (truncated)");
        const auto data = bytes.subspan(dataStart, static_cast<std::size_t>(size));
        const std::size_t padded = static_cast<std::size_t>((size + kBlock - 1) / kBlock * kBlock);
        if (padded > bytes.size() - dataStart) malformed(path, "a member runs past the end of the file (truncated)");
        at = dataStart + padded;

        switch (type) {
        case 'x':
            readPaxRecords(data, pax, path);
            continue;
        case 'g':
            continue;
        case 'L':
            longName = std::string(reinterpret_cast<const char*>(data.data()), data.size());
            if (auto nul = longName->find('\0'); nul != std::string::npos) longName->resize(nul);
            continue;
        case 'K':
            continue;
        default:
            break;
        }

        std::string raw;
        if (pax.path) {
            raw = *pax.path;
        } else if (longName) {
            raw = *longName;
        } else {
            raw = std::string(field(header, 0, 100));
            const bool posix = field(header, 257, 6) == "ustar";
            const auto prefix = field(header, 345, 155);
            if (posix && !prefix.empty()) raw = std::string(prefix) + "/" + raw;
        }
        longName.reset();
        pax = PaxOverrides{};

        const std::string name = memberName(raw, path);
        if (type == '5') continue;  // folders carry no data
        if (type != '0' && type != '\0' && type != '7') {
            throw ConversionError(ConversionError::Kind::malformedArchive,
                                  "The model archive " + path.filename().string() + " holds '" + raw +
                                      "', which is a link or a device rather than a file");
        }
        if (name.empty()) malformed(path, "a file member has no name");
        if (!seen.insert(name).second) malformed(path, "the member '" + name + "' appears twice");
        archive.members_.push_back({name, data});
    }
    return archive;
}

const ArchiveMember* NemoArchive::find(std::string_view name) const noexcept {
    for (const auto& m : members_) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

const ArchiveMember& NemoArchive::member(std::string_view name) const {
    if (const auto* m = find(name)) return *m;
    throw ConversionError(ConversionError::Kind::missingMember,
                          "The model archive " + path().filename().string() + " holds no " + std::string(name));
}

}  // namespace sonwright::convert
