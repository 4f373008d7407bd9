#include "Transcription/StreamingVadThreshold.hpp"

#include "Audio/StreamingTunableRules.hpp"

#include <cstdlib>

namespace quillmere {

float parseStreamingVadThreshold(const std::string* raw) {
    constexpr float fallback = 0.5f;
    if (!raw) return fallback;
    const auto value = StreamingTunableRules::parseFloat(*raw);
    if (!value || *value < 0.0f || *value > 1.0f) return fallback;
    return *value;
}

float streamingVadThreshold() {
    static const float threshold = [] {
        const char* raw = std::getenv("QUILLMERE_STREAMING_VAD_THRESHOLD");
        if (!raw) return parseStreamingVadThreshold(nullptr);
        const std::string text(raw);
        return parseStreamingVadThreshold(&text);
    }();
    return threshold;
}

}  // namespace quillmere
