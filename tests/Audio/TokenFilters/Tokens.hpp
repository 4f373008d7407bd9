#pragma once

#include "Audio/TokenTiming.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::testing {

inline constexpr double kChunkSeconds = 0.256;

inline TokenTiming tok(std::string text, double start, double end, float confidence = 0.9f) {
    return TokenTiming{std::move(text), 0, start, end, confidence};
}

// A token 0.1 s long centred in voice-activity chunk `k`.
inline TokenTiming inChunk(std::string text, std::int64_t k, float confidence = 0.9f) {
    const double middle = (static_cast<double>(k) + 0.5) * kChunkSeconds;
    return tok(std::move(text), middle - 0.05, middle + 0.05, confidence);
}

inline std::vector<std::string> texts(const std::vector<TokenTiming>& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens) out.push_back(t.token);
    return out;
}

}  // namespace quillmere::testing
