#include "Audio/StreamingTunableRules.hpp"

#include "Audio/StreamingTunables.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace quillmere::StreamingTunableRules {
namespace {

constexpr double kSamplesPerSecond = 16000.0;
constexpr double kFrameSeconds = 0.08;

template <class T>
T clamped(T value, const std::optional<T>& low, const std::optional<T>& high) {
    if (low && value < *low) value = *low;
    if (high && value > *high) value = *high;
    return value;
}

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool startsBadly(std::string_view text) {
    if (text.empty()) return true;
    switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case '\0':
        return true;
    default:
        return false;
    }
}

template <class T, class Convert>
std::optional<T> convertWhole(std::string_view text, Convert convert) {
    if (startsBadly(text)) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const T value = convert(copy.c_str(), &end, cLocale());
    // Out of the type's range (an exponent too large or too small) counts as unparsable.
    if (errno == ERANGE || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// Sample counts that would not fit 64 bits are no sample counts.
std::optional<std::int64_t> truncatedSamples(double samples) {
    if (!std::isfinite(samples) || samples >= 9.2e18 || samples <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

double overlapSeconds(const StreamingTunables& partial) {
    return static_cast<double>(187 - partial.strideFrames) * 1280.0 / kSamplesPerSecond;
}

}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::size_t start = 0;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) start = 1;
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // from_chars takes a "-" but no "+".
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseDecimalAnyValue(std::string_view text) {
    return convertWhole<double>(text, [](const char* s, char** end, locale_t l) { return strtod_l(s, end, l); });
}

std::optional<float> parseFloatAnyValue(std::string_view text) {
    return convertWhole<float>(text, [](const char* s, char** end, locale_t l) { return strtof_l(s, end, l); });
}

std::optional<double> parseDecimal(std::string_view text) {
    auto value = parseDecimalAnyValue(text);
    if (value && !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<float> parseFloat(std::string_view text) {
    auto value = parseFloatAnyValue(text);
    if (value && !std::isfinite(*value)) return std::nullopt;
    return value;
}

bool offUnlessZero(const std::string* raw, bool value, Bound<bool>, Bound<bool>, const StreamingTunables&) {
    return raw ? *raw != "0" : value;
}

bool onOnlyForOne(const std::string* raw, bool value, Bound<bool>, Bound<bool>, const StreamingTunables&) {
    return raw ? *raw == "1" : value;
}

std::int64_t integer(const std::string* raw, std::int64_t value, Bound<std::int64_t> low, Bound<std::int64_t> high,
                     const StreamingTunables&) {
    if (!raw) return value;
    auto parsed = parseInteger(*raw);
    return parsed ? clamped(*parsed, low, high) : value;
}

std::int64_t integerNotNegative(const std::string* raw, std::int64_t value, Bound<std::int64_t>, Bound<std::int64_t>,
                                const StreamingTunables&) {
    if (!raw) return value;
    auto parsed = parseInteger(*raw);
    return parsed && *parsed >= 0 ? *parsed : value;
}

std::int64_t integerAtLeastOne(const std::string* raw, std::int64_t value, Bound<std::int64_t>, Bound<std::int64_t>,
                               const StreamingTunables&) {
    if (!raw) return value;
    auto parsed = parseInteger(*raw);
    return parsed && *parsed >= 1 ? *parsed : value;
}

float decimal(const std::string* raw, float value, Bound<float> low, Bound<float> high, const StreamingTunables&) {
    if (!raw) return value;
    auto parsed = parseFloat(*raw);
    return parsed ? clamped(*parsed, low, high) : value;
}

float decimalWithin(const std::string* raw, float value, Bound<float> low, Bound<float> high,
                    const StreamingTunables&) {
    if (!raw) return value;
    auto parsed = parseFloat(*raw);
    if (!parsed || (low && *parsed < *low) || (high && *parsed > *high)) return value;
    return *parsed;
}

double decimal(const std::string* raw, double value, Bound<double> low, Bound<double> high, const StreamingTunables&) {
    if (!raw) return value;
    auto parsed = parseDecimal(*raw);
    return parsed ? clamped(*parsed, low, high) : value;
}

std::int64_t milliseconds(const std::string* raw, std::int64_t value, Bound<std::int64_t>, Bound<std::int64_t>,
                          const StreamingTunables&) {
    if (!raw) return value;
    auto parsed = parseDecimal(*raw);
    if (!parsed || *parsed < 0) return value;
    return truncatedSamples(*parsed * kSamplesPerSecond / 1000.0).value_or(value);
}

std::int64_t seconds(const std::string* raw, std::int64_t value, Bound<std::int64_t>, Bound<std::int64_t>,
                     const StreamingTunables&) {
    if (!raw) return value;
    auto parsed = parseDecimal(*raw);
    if (!parsed || *parsed < 0) return value;
    return truncatedSamples(*parsed * kSamplesPerSecond).value_or(value);
}

std::string text(const std::string* raw, std::string value, Bound<std::string>, Bound<std::string>,
                 const StreamingTunables&) {
    return raw ? *raw : value;
}

std::vector<double> list(const std::string* raw, std::vector<double> value, Bound<std::vector<double>>,
                         Bound<std::vector<double>>, const StreamingTunables&) {
    if (!raw) return value;
    std::vector<double> items;
    std::string_view rest(*raw);
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (!piece.empty()) {
            // A tempo of zero or below would stretch audio without end.
            if (auto parsed = parseDecimal(piece); parsed && *parsed > 0) items.push_back(*parsed);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (items.empty()) return value;
    std::stable_sort(items.begin(), items.end());
    return items;
}

double alignReach(const std::string* raw, double value, Bound<double>, Bound<double>,
                  const StreamingTunables& partial) {
    double reach = value;
    if (raw) {
        if (auto parsed = parseDecimalAnyValue(*raw)) reach = *parsed;
    }
    if (!(std::isfinite(reach) && reach > 0)) return 0;
    return std::min(reach, overlapSeconds(partial));
}

double frontierGuard(const std::string* raw, double, Bound<double>, Bound<double>, const StreamingTunables& partial) {
    if (raw) {
        if (auto parsed = parseDecimal(*raw)) return *parsed;
    }
    return static_cast<double>(187 - partial.strideFrames) * kFrameSeconds + 2.0;
}

std::int64_t diskMinutes(const std::string* raw, std::int64_t value, Bound<std::int64_t>, Bound<std::int64_t>,
                         const StreamingTunables&) {
    if (!raw) return value;
    auto minutes = parseDecimal(*raw);
    if (!minutes) return value;
    if (*minutes < 0) return 0;
    return static_cast<std::int64_t>(std::min(*minutes, 1440.0) * 60.0 * kSamplesPerSecond);
}

}  // namespace quillmere::StreamingTunableRules
