#include "Core/Instant.hpp"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace quillmere {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date, and back.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civilFromDays(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool isLeap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned daysInMonth(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

bool readDigits(std::string_view s, std::size_t& pos, std::size_t count, int& out) noexcept {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    pos += count;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) noexcept {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

Instant Instant::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

std::string Instant::iso8601String(bool fractionalSeconds) const {
    const double unix = unixSeconds();
    // Milliseconds, floored; the tiny bias keeps values such as x.123 (stored as x.12299999...) at 123.
    const auto totalMs = static_cast<std::int64_t>(std::floor(unix * 1000.0 + 1e-6));
    std::int64_t secs = totalMs / 1000;
    std::int64_t ms = totalMs % 1000;
    if (ms < 0) {
        ms += 1000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    const Civil c = civilFromDays(days);
    const auto hour = rem / 3600, minute = (rem % 3600) / 60, second = rem % 60;
    if (fractionalSeconds)
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, hour, minute, second,
                           ms);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, hour, minute, second);
}

std::optional<Instant> Instant::parseIso8601(std::string_view s) noexcept {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(s, pos, 4, year) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) || !expect(s, pos, '-') ||
        !readDigits(s, pos, 2, day))
        return std::nullopt;
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
    ++pos;
    if (!readDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !readDigits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !readDigits(s, pos, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;

    double fraction = 0.0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        const std::size_t start = pos;
        double scale = 0.1;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            fraction += (s[pos] - '0') * scale;
            scale /= 10.0;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }

    int offsetSeconds = 0;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!readDigits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size()) {
            if (s[pos] == ':') ++pos;
            if (!readDigits(s, pos, 2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t wholeUnix = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    // Whole seconds relative to the reference date first, so the fraction keeps its precision.
    const auto wholeRef = static_cast<double>(wholeUnix - static_cast<std::int64_t>(unixOffset));
    return Instant{wholeRef + fraction};
}

namespace {

icu::Locale localeFor(std::string_view locale) {
    return locale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(locale).c_str());
}

std::string formatWith(icu::DateFormat& formatter, std::string_view timeZone, double unixSeconds) {
    if (!timeZone.empty()) {
        const auto id =
            icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())));
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
        if (!zone || *zone == icu::TimeZone::getUnknown())
            throw std::invalid_argument(fmt::format("Unknown time zone \"{}\"", timeZone));
        formatter.adoptTimeZone(zone.release());
    }
    icu::UnicodeString out;
    formatter.format(static_cast<UDate>(std::floor(unixSeconds * 1000.0 + 1e-6)), out);
    std::string result;
    out.toUTF8String(result);
    return result;
}

icu::DateFormat::EStyle icuStyle(Instant::Style style) {
    switch (style) {
    case Instant::Style::none:
        return icu::DateFormat::kNone;
    case Instant::Style::shortStyle:
        return icu::DateFormat::kShort;
    case Instant::Style::medium:
        return icu::DateFormat::kMedium;
    case Instant::Style::longStyle:
        return icu::DateFormat::kLong;
    case Instant::Style::full:
        return icu::DateFormat::kFull;
    }
    return icu::DateFormat::kNone;
}

}  // namespace

std::string Instant::formatted(std::string_view pattern, std::string_view timeZone, std::string_view locale) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
        localeFor(locale), status);
    if (U_FAILURE(status)) throw std::invalid_argument(fmt::format("Invalid date pattern \"{}\"", pattern));
    return formatWith(formatter, timeZone, unixSeconds());
}

std::string Instant::formatted(Style dateStyle, Style timeStyle, std::string_view timeZone,
                               std::string_view locale) const {
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), localeFor(locale)));
    if (!formatter) throw std::invalid_argument("No date formatter for these styles");
    return formatWith(*formatter, timeZone, unixSeconds());
}

void throwInvalidInstantJson() { throw std::invalid_argument("Expected a number of seconds for a date."); }

}  // namespace quillmere
