#include "Models/SnapshotPayloadCodec.hpp"

#include "Core/JsonEncoder.hpp"
#include "Models/MeetingFullSnapshot.hpp"
#include "Platform/Crypto/Crypto.hpp"

#include "Platform/Compression/LengthPrefixedDeflate.hpp"

namespace quillmere::SnapshotPayloadCodec {

namespace {}  // namespace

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
    auto out = compression::deflateLengthPrefixed(data);
    if (!out) throw SnapshotCodecError::compressionFailed();
    return std::move(*out);
}

Bytes decompress(std::span<const std::uint8_t> blob) {
    auto out = compression::inflateLengthPrefixed(blob);
    if (!out) throw SnapshotCodecError::decompressionFailed();
    return std::move(*out);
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
