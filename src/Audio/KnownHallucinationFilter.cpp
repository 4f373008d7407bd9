#include "Audio/KnownHallucinationFilter.hpp"

#include "Audio/NotBuiltYet.hpp"

#include <cstdlib>
#include <cstring>

namespace quillmere {

bool KnownHallucinationFilter::isEnabled() {
    const char* value = std::getenv("QUILLMERE_ASR_KNOWN_HALLUC");
    return !(value && std::strcmp(value, "0") == 0);
}

std::vector<std::pair<std::int64_t, std::int64_t>>
KnownHallucinationFilter::edgeNameRuns(const std::vector<std::string>& words, bool enabled) {
    if (!enabled || words.size() < 2) return {};
    reportNotBuiltYet("KnownHallucinationFilter");
    return {};
}

const std::set<char32_t>& SentenceTerminal::marks() {
    static const std::set<char32_t> marks{U'.', U'?', U'!'};
    return marks;
}

}  // namespace quillmere
