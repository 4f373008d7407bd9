#pragma once

#include "Audio/Streaming/TimestampMerger.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing {

// A tiny recognition vocabulary: each piece gets the next id the first time it is named, so token
// lists can be written as (piece, frame) pairs. The blank is id 8192 and has no piece.
class PieceVocabulary {
public:
    std::int64_t id(const std::string& piece) {
        for (const auto& [i, p] : table_)
            if (p == piece) return i;
        const auto next = static_cast<std::int64_t>(table_.size()) + 1;
        table_[next] = piece;
        return next;
    }
    const MergeVocabulary& table() const { return table_; }
    const MergeVocabulary* ptr() const { return &table_; }

    struct T {
        std::string piece;  // "" is the blank
        std::int64_t frame;
        float confidence = 0.9F;
        std::optional<std::int64_t> decoderFrame = std::nullopt;
    };
    TokenList tokens(std::initializer_list<T> list) {
        TokenList out;
        for (const auto& t : list) {
            StreamingToken token;
            token.tokenId = t.piece.empty() ? TimestampMerger::blankId : id(t.piece);
            token.frameIndex = t.frame;
            token.confidence = t.confidence;
            token.decoderFrame = t.decoderFrame;
            out.push_back(token);
        }
        return out;
    }
    // One token per piece, on consecutive frames from `firstFrame`, all of confidence `confidence`.
    TokenList words(std::initializer_list<std::string> pieces, std::int64_t firstFrame, float confidence = 0.9F,
                    std::int64_t step = 1) {
        TokenList out;
        std::int64_t frame = firstFrame;
        for (const auto& p : pieces) {
            StreamingToken token;
            token.tokenId = p.empty() ? TimestampMerger::blankId : id(p);
            token.frameIndex = frame;
            token.confidence = confidence;
            out.push_back(token);
            frame += step;
        }
        return out;
    }
    std::string pieces(const TokenList& tokens) const {
        std::string out;
        for (const auto& t : tokens) {
            if (t.tokenId == TimestampMerger::blankId) {
                out += "_";
                continue;
            }
            auto it = table_.find(t.tokenId);
            out += it == table_.end() ? "?" : it->second;
            out += "|";
        }
        return out;
    }

private:
    MergeVocabulary table_;
};

inline StreamingToken token(std::int64_t id, std::int64_t frame, float confidence = 0.9F) {
    StreamingToken t;
    t.tokenId = id;
    t.frameIndex = frame;
    t.confidence = confidence;
    return t;
}

}  // namespace quillmere::testing
