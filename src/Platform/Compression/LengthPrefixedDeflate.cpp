#include "Platform/Compression/LengthPrefixedDeflate.hpp"

#include <zlib.h>

#include <limits>

namespace quillmere::compression {

std::optional<std::vector<std::uint8_t>> deflateLengthPrefixed(std::span<const std::uint8_t> data, int level) {
    std::vector<std::uint8_t> out;
    const std::uint64_t n = data.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    if (n == 0) return out;
    // zlib counts in 32 bits; a larger input would be cut short without an error.
    if (n > std::numeric_limits<uInt>::max() / 2) return std::nullopt;

    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    const std::size_t capacity = n + n / 2 + 128;
    out.resize(8 + capacity);
    // zlib's input pointer is not const-qualified but it never writes through it.
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(n);
    stream.next_out = out.data() + 8;
    stream.avail_out = static_cast<uInt>(capacity);
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END || produced == 0) return std::nullopt;
    out.resize(8 + produced);
    return out;
}

std::optional<std::vector<std::uint8_t>> inflateLengthPrefixed(std::span<const std::uint8_t> payload) {
    if (payload.size() < 8) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | payload[static_cast<std::size_t>(i)];
    if (length > maxInflatedSize) return std::nullopt;
    if (length == 0) return std::vector<std::uint8_t>{};
    const auto body = payload.subspan(8);
    if (body.size() > std::numeric_limits<uInt>::max()) return std::nullopt;

    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END || produced != length) return std::nullopt;
    return out;
}

}  // namespace quillmere::compression
