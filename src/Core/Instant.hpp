#pragma once

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere {

/// A point in time, held exactly as the platform's date value: seconds since the reference date
/// 2001-01-01T00:00:00Z as a double. Keeping the same representation lets values round-trip through
/// JSON (a plain number) and stored files without any change.
struct Instant {
    /// Seconds between 1970-01-01T00:00:00Z and the reference date.
    static constexpr double unixOffset = 978307200.0;

    double secondsSinceReferenceDate = 0.0;

    constexpr Instant() noexcept = default;
    constexpr explicit Instant(double seconds) noexcept : secondsSinceReferenceDate(seconds) {}

    static Instant now() noexcept;
    static constexpr Instant fromUnix(double unixSeconds) noexcept { return Instant{unixSeconds - unixOffset}; }
    /// 0001-01-01T00:00:00Z and 4001-01-01T00:00:00Z, the platform's "distant" dates.
    static constexpr Instant distantPast() noexcept { return Instant{-63114076800.0}; }
    static constexpr Instant distantFuture() noexcept { return Instant{63113904000.0}; }

    constexpr double unixSeconds() const noexcept { return secondsSinceReferenceDate + unixOffset; }
    /// Seconds from `other` to this instant (positive when this one is later).
    constexpr double timeIntervalSince(Instant other) const noexcept {
        return secondsSinceReferenceDate - other.secondsSinceReferenceDate;
    }

    constexpr Instant operator+(double seconds) const noexcept { return Instant{secondsSinceReferenceDate + seconds}; }
    constexpr Instant operator-(double seconds) const noexcept { return Instant{secondsSinceReferenceDate - seconds}; }
    constexpr double operator-(Instant other) const noexcept { return timeIntervalSince(other); }
    constexpr Instant& operator+=(double seconds) noexcept {
        secondsSinceReferenceDate += seconds;
        return *this;
    }
    constexpr Instant& operator-=(double seconds) noexcept {
        secondsSinceReferenceDate -= seconds;
        return *this;
    }

    friend constexpr bool operator==(Instant, Instant) noexcept = default;
    friend constexpr auto operator<=>(Instant, Instant) noexcept = default;

    /// ISO 8601 in UTC: "2025-03-04T05:06:07Z", or with milliseconds "2025-03-04T05:06:07.123Z".
    /// Whole seconds are truncated toward the past, as the platform's formatter does.
    std::string iso8601String(bool fractionalSeconds = false) const;

    /// Parses an ISO 8601 date-time: "YYYY-MM-DDTHH:MM:SS", optional fraction (any number of
    /// digits), then "Z" or an offset "+HH:MM", "+HHMM" or "+HH". A zone is required.
    static std::optional<Instant> parseIso8601(std::string_view text) noexcept;

    /// Formats with an ICU/Unicode date pattern ("yyyy-MM-dd HH:mm:ss.SSS"). `timeZone` is an
    /// Olson name ("Europe/Berlin", "UTC"); empty means the local zone (which honours TZ).
    /// `locale` empty means the process's default locale.
    std::string formatted(std::string_view pattern, std::string_view timeZone = {},
                          std::string_view locale = "en_US_POSIX") const;
    enum class Style { none, shortStyle, medium, longStyle, full };
    /// Formats with the locale's own date and time styles (medium date + short time reads
    /// "Mar 4, 2025, 6:06 AM" in English). Empty zone/locale: the local zone / user's locale.
    std::string formatted(Style dateStyle, Style timeStyle, std::string_view timeZone = {},
                          std::string_view locale = {}) const;
    /// `formatted` in the local zone.
    std::string localString(std::string_view pattern = "yyyy-MM-dd HH:mm:ss.SSS") const { return formatted(pattern); }
};

/// Optional instants as stored columns hold them: seconds since 1970, absent stays absent.
inline std::optional<double> unixSeconds(const std::optional<Instant>& instant) {
    if (!instant) return std::nullopt;
    return instant->unixSeconds();
}
inline std::optional<Instant> fromUnix(const std::optional<double>& seconds) {
    if (!seconds) return std::nullopt;
    return Instant::fromUnix(*seconds);
}

/// Throws std::invalid_argument when a JSON value meant to be an instant is not a number.
[[noreturn]] void throwInvalidInstantJson();

/// JSON form: a number of seconds since the reference date.
template <class BasicJson>
void to_json(BasicJson& j, const Instant& instant) {
    j = instant.secondsSinceReferenceDate;
}

template <class BasicJson>
void from_json(const BasicJson& j, Instant& instant) {
    if (!j.is_number()) throwInvalidInstantJson();
    instant = Instant{j.template get<double>()};
}

}  // namespace quillmere
