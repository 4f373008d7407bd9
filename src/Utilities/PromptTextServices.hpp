#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillmere {

// Text helpers the prompt blocks use from two later subsystems: the prompt sanitizer (which
// wraps user text in a tag) and the Double Metaphone encoder of the vocabulary filters. Those
// subsystems install their implementations at start-up; until then each call logs and throws
// PromptTextServices::NotBuiltYet.
struct PromptTextServices {
    // (tag, content, maximum length in characters) -> "<TAG>\ncontent\n</TAG>"
    std::function<std::string(const std::string&, const std::string&, std::optional<std::size_t>)> wrapTag;
    // word -> (primary code, alternate code)
    std::function<std::pair<std::string, std::optional<std::string>>(const std::string&)> doubleMetaphone;

    struct NotBuiltYet : std::logic_error {
        using std::logic_error::logic_error;
    };

    // Replaces the members that are set in `services`.
    static void install(PromptTextServices services);
    static std::string wrapTagCall(const std::string& tag, const std::string& content,
                                   std::optional<std::size_t> maxLength);
    static std::pair<std::string, std::optional<std::string>> doubleMetaphoneCall(const std::string& word);
};

}  // namespace quillmere
