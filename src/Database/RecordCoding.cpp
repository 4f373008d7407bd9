#include "Database/RecordCoding.hpp"

#include "Core/Base64.hpp"
#include "Utilities/DevLogger.hpp"

#include <bit>
#include <cstring>

namespace quillmere {

namespace record_detail {
std::string base64Encode(const Blob& blob) { return Base64::encode(std::span<const std::uint8_t>(blob)); }
void reportSkippedRow(const char* table, const DatabaseError& error) {
    Log::system().error(std::string("⚠️ [Records] Skipping a row of ") + table +
                        " that cannot be decoded: " + error.what());
}

Blob base64Decode(const std::string& text, const char* column) {
    auto bytes = Base64::decode(text);
    if (!bytes) throw DatabaseError::rowDecoding(column);
    return Blob(bytes->begin(), bytes->end());
}
}  // namespace record_detail

static_assert(std::endian::native == std::endian::little, "vector blobs are stored in little-endian order");

Blob floatsToBlob(const std::vector<float>& values) {
    Blob out(values.size() * sizeof(float));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::vector<float> blobToFloats(const Blob& blob) {
    std::vector<float> out(blob.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace quillmere
