#include "Sonwright/Shared/StringUtils.hpp"

#include "Core/Text.hpp"

namespace sonwright::StringUtils {

std::int64_t levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(quillmere::text::characters(a), quillmere::text::characters(b));
}

}  // namespace sonwright::StringUtils
