#include "Audio/Streaming/SharedVocabulary.hpp"

namespace quillmere {

namespace {
// Recognizer vocabularies have a few thousand pieces; ids far beyond that stay in the map.
constexpr std::int64_t kLargestDenseId = 1 << 20;
}  // namespace

SharedVocabulary::SharedVocabulary(sonwright::Vocabulary table) : table_(std::move(table)) {
    if (table_.empty()) return;
    const std::int64_t largest = table_.rbegin()->first;
    if (largest < 0 || largest >= kLargestDenseId) return;
    dense_.assign(static_cast<std::size_t>(largest) + 1, nullptr);
    for (const auto& [id, piece] : table_) {
        if (id >= 0) dense_[static_cast<std::size_t>(id)] = &piece;
    }
}

const std::string* SharedVocabulary::operator[](std::int64_t tokenId) const {
    if (tokenId >= 0 && tokenId < static_cast<std::int64_t>(dense_.size()))
        return dense_[static_cast<std::size_t>(tokenId)];
    if (tokenId >= 0 && !dense_.empty()) return nullptr;  // beyond the largest id
    auto it = table_.find(tokenId);
    return it == table_.end() ? nullptr : &it->second;
}

}  // namespace quillmere
