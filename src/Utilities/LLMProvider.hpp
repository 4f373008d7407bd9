#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The AI providers a feature can use. Stored by raw value; parsing is exact and case-sensitive.
enum class LLMProvider { none, gemini, onDevice, openAICompatible };

inline const char* rawValue(LLMProvider provider) {
    switch (provider) {
    case LLMProvider::none:
        return "none";
    case LLMProvider::gemini:
        return "gemini";
    case LLMProvider::onDevice:
        return "onDevice";
    case LLMProvider::openAICompatible:
        return "openAICompatible";
    }
    return "none";
}

inline std::optional<LLMProvider> llmProviderFromRawValue(std::string_view raw) {
    if (raw == "none") return LLMProvider::none;
    if (raw == "gemini") return LLMProvider::gemini;
    if (raw == "onDevice") return LLMProvider::onDevice;
    if (raw == "openAICompatible") return LLMProvider::openAICompatible;
    return std::nullopt;
}

// How hard an OpenAI-compatible model is asked to reason.
enum class OpenAIReasoningEffort { off, minimal, low, medium, high, serverDefault };

inline const char* rawValue(OpenAIReasoningEffort effort) {
    switch (effort) {
    case OpenAIReasoningEffort::off:
        return "none";
    case OpenAIReasoningEffort::minimal:
        return "minimal";
    case OpenAIReasoningEffort::low:
        return "low";
    case OpenAIReasoningEffort::medium:
        return "medium";
    case OpenAIReasoningEffort::high:
        return "high";
    case OpenAIReasoningEffort::serverDefault:
        return "default";
    }
    return "default";
}

inline std::optional<OpenAIReasoningEffort> reasoningEffortFromRawValue(std::string_view raw) {
    if (raw == "none") return OpenAIReasoningEffort::off;
    if (raw == "minimal") return OpenAIReasoningEffort::minimal;
    if (raw == "low") return OpenAIReasoningEffort::low;
    if (raw == "medium") return OpenAIReasoningEffort::medium;
    if (raw == "high") return OpenAIReasoningEffort::high;
    if (raw == "default") return OpenAIReasoningEffort::serverDefault;
    return std::nullopt;
}

// Host texts that name this machine ("localhost", "127.0.0.1", "::1", "[::1]", optionally
// followed by ":" and a port).
namespace LoopbackHost {
inline bool matches(std::string_view host) {
    for (std::string_view name : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
        if (host == name) return true;
        if (host.size() > name.size() && host.substr(0, name.size()) == name && host[name.size()] == ':') return true;
    }
    return false;
}
}  // namespace LoopbackHost

}  // namespace quillmere
