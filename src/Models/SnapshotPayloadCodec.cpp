#include "Models/SnapshotPayloadCodec.hpp"

#include "Core/JsonEncoder.hpp"
#include "Models/MeetingFullSnapshot.hpp"
#include "Platform/Crypto/Crypto.hpp"

#include <zlib.h>

#include <cstring>
#include <limits>

namespace quillmere::SnapshotPayloadCodec {

namespace {

// The level the platform's one-shot zlib encoder uses.
constexpr int compressionLevel = 5;

void writeLength(Bytes& out, std::uint64_t length) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

std::uint64_t readLength(std::span<const std::uint8_t> blob) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | blob[static_cast<std::size_t>(i)];
    return length;
}

}  // namespace

SnapshotCodecError SnapshotCodecError::contentHashMismatch(std::string expected, std::string actual) {
    const std::string message = "Snapshot content hash mismatch: expected " + expected + ", computed " + actual;
    return {Kind::contentHashMismatch, message, std::move(expected), std::move(actual)};
}
SnapshotCodecError SnapshotCodecError::compressionFailed() {
    return {Kind::compressionFailed, "Snapshot compression failed"};
}
SnapshotCodecError SnapshotCodecError::decompressionFailed() {
    return {Kind::decompressionFailed, "Snapshot decompression failed"};
}

Bytes compress(std::span<const std::uint8_t> data) {
    Bytes out;
    if (data.empty()) {
        out.assign(8, 0);
        return out;
    }
    // zlib counts in 32 bits; a larger input would be cut short silently.
    if (data.size() > std::numeric_limits<uInt>::max() / 2) throw SnapshotCodecError::compressionFailed();
    const std::size_t capacity = data.size() + data.size() / 2 + 128;
    out.reserve(8 + capacity);
    writeLength(out, data.size());
    out.resize(8 + capacity);

    z_stream stream{};
    if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw SnapshotCodecError::compressionFailed();
    }
    // zlib's input pointer is not const-qualified but it never writes through it.
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data() + 8;
    stream.avail_out = static_cast<uInt>(capacity);
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END || produced == 0) throw SnapshotCodecError::compressionFailed();
    out.resize(8 + produced);
    return out;
}

Bytes decompress(std::span<const std::uint8_t> blob) {
    if (blob.size() < 8) throw SnapshotCodecError::decompressionFailed();
    const std::uint64_t length = readLength(blob);
    if (length > maxDecompressedSize) throw SnapshotCodecError::decompressionFailed();
    if (length == 0) return {};

    Bytes out(static_cast<std::size_t>(length));
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw SnapshotCodecError::decompressionFailed();
    const auto body = blob.subspan(8);
    if (body.size() > std::numeric_limits<uInt>::max()) throw SnapshotCodecError::decompressionFailed();
    stream.next_in = const_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    // Only a stream that ends exactly at the declared length is whole: a shorter one is
    // truncated, and one with output left over is not the data the header describes.
    if (result != Z_STREAM_END || produced != length) throw SnapshotCodecError::decompressionFailed();
    return out;
}

std::string contentHash(std::span<const std::uint8_t> bytes) { return crypto::sha256Hex(bytes); }

std::string sortedKeyJson(const MeetingFullSnapshot& snapshot) {
    static const JsonEncoder encoder(JsonEncoder::Options{.sortedKeys = true});
    return encoder.encode(snapshotToJson(snapshot));
}

EncodedPayload encode(const MeetingFullSnapshot& snapshot) {
    const std::string json = sortedKeyJson(snapshot);
    const auto bytes = crypto::bytesOf(json);
    return {compress(bytes), contentHash(bytes)};
}

MeetingFullSnapshot decode(std::span<const std::uint8_t> payload, const std::string& expectedHash) {
    const Bytes json = decompress(payload);
    std::string actual = contentHash(json);
    if (actual != expectedHash) throw SnapshotCodecError::contentHashMismatch(expectedHash, std::move(actual));
    return snapshotFromJson(nlohmann::json::parse(json.begin(), json.end()));
}

}  // namespace quillmere::SnapshotPayloadCodec
