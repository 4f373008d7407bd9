#pragma once

#include <string>
#include <utility>

namespace quillmere {

// How far the recognition models have come. Two phases are equal when their kinds are, and for
// `failed` their texts too.
class ModelsLoadPhase {
public:
    enum class Kind { notStarted, downloading, loading, ready, failed };

    ModelsLoadPhase() = default;
    static ModelsLoadPhase notStarted() { return ModelsLoadPhase(Kind::notStarted, {}); }
    static ModelsLoadPhase downloading() { return ModelsLoadPhase(Kind::downloading, {}); }
    static ModelsLoadPhase loading() { return ModelsLoadPhase(Kind::loading, {}); }
    static ModelsLoadPhase ready() { return ModelsLoadPhase(Kind::ready, {}); }
    // The text is the error's description.
    static ModelsLoadPhase failed(std::string text) { return ModelsLoadPhase(Kind::failed, std::move(text)); }

    Kind kind() const { return kind_; }
    // The failure's text; empty for the other kinds.
    const std::string& failureText() const { return text_; }

    friend bool operator==(const ModelsLoadPhase& a, const ModelsLoadPhase& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::failed || a.text_ == b.text_);
    }

private:
    ModelsLoadPhase(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_ = Kind::notStarted;
    std::string text_;
};

}  // namespace quillmere
