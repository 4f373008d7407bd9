#pragma once

#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Audio/StreamingToken.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillmere::testing {

// Builds tokens from vocabulary pieces, giving each new piece the next id; "<b>" is the blank
// token and "<?>" an id the vocabulary does not know. Frames count up from `firstFrame` by `step`.
class PieceTokens {
public:
    std::vector<StreamingToken> operator()(const std::vector<std::string>& pieces, std::int64_t firstFrame = 0,
                                           std::int64_t step = 1) {
        std::vector<StreamingToken> tokens;
        std::int64_t frame = firstFrame;
        for (const auto& piece : pieces) {
            tokens.push_back({idOf(piece), frame, 0.9F, std::nullopt});
            frame += step;
        }
        return tokens;
    }

    std::int64_t idOf(const std::string& piece) {
        if (piece == "<b>") return 8192;
        if (piece == "<?>") return 7000;
        auto it = ids_.find(piece);
        if (it != ids_.end()) return it->second;
        const auto id = static_cast<std::int64_t>(ids_.size()) + 1;
        ids_.emplace(piece, id);
        table_.emplace(id, piece);
        return id;
    }

    SharedVocabulary vocabulary() const { return SharedVocabulary(table_); }

private:
    std::map<std::string, std::int64_t> ids_;
    std::map<std::int64_t, std::string> table_;
};

}  // namespace quillmere::testing
