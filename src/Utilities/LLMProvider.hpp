#pragma once

#include "Core/EnumText.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The AI providers a feature can use. Stored by raw value; parsing is exact and case-sensitive.
enum class LLMProvider { none, gemini, onDevice, openAICompatible };

inline constexpr EnumTextTable<LLMProvider, 4> llmProviderRawValues{{
    {LLMProvider::none, "none"},
    {LLMProvider::gemini, "gemini"},
    {LLMProvider::onDevice, "onDevice"},
    {LLMProvider::openAICompatible, "openAICompatible"},
}};

inline const char* rawValue(LLMProvider provider) { return enumText(llmProviderRawValues, provider, "none").data(); }

inline std::optional<LLMProvider> llmProviderFromRawValue(std::string_view raw) {
    return enumFromText(llmProviderRawValues, raw);
}

// How hard an OpenAI-compatible model is asked to reason.
enum class OpenAIReasoningEffort { off, minimal, low, medium, high, serverDefault };

inline constexpr EnumTextTable<OpenAIReasoningEffort, 6> reasoningEffortRawValues{{
    {OpenAIReasoningEffort::off, "none"},
    {OpenAIReasoningEffort::minimal, "minimal"},
    {OpenAIReasoningEffort::low, "low"},
    {OpenAIReasoningEffort::medium, "medium"},
    {OpenAIReasoningEffort::high, "high"},
    {OpenAIReasoningEffort::serverDefault, "default"},
}};

inline const char* rawValue(OpenAIReasoningEffort effort) {
    return enumText(reasoningEffortRawValues, effort, "default").data();
}

inline std::optional<OpenAIReasoningEffort> reasoningEffortFromRawValue(std::string_view raw) {
    return enumFromText(reasoningEffortRawValues, raw);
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
