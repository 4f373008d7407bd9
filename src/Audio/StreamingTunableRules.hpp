#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillmere {

struct StreamingTunables;

// The one parse rule of every streaming tunable. Each rule takes the variable's value (nullptr when
// unset), the default, an optional clamp and the snapshot built so far (rules that derive from the
// stride read it there), and never fails: what it cannot use gives the default.
namespace StreamingTunableRules {

template <class T>
using Bound = std::type_identity_t<std::optional<T>>;

// An optional "+" or "-" and at least one ASCII digit, nothing else, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
// The whole text consumed by the C library's conversion in the "C" locale (hexadecimal forms
// included); no leading white space, nothing left over, within the type's range. Infinity and
// not-a-number pass here; `parseDecimal` refuses them.
std::optional<double> parseDecimalAnyValue(std::string_view text);
std::optional<float> parseFloatAnyValue(std::string_view text);
// As above, finite values only: an infinite or undefined threshold would silently disable the
// comparison it steers.
std::optional<double> parseDecimal(std::string_view text);
std::optional<float> parseFloat(std::string_view text);

// Flags: off only for exactly "0" (any other value, the empty one included, is on), or on only
// for exactly "1".
bool offUnlessZero(const std::string* raw, bool value, Bound<bool> low, Bound<bool> high, const StreamingTunables&);
bool onOnlyForOne(const std::string* raw, bool value, Bound<bool> low, Bound<bool> high, const StreamingTunables&);

std::int64_t integer(const std::string* raw, std::int64_t value, Bound<std::int64_t> low, Bound<std::int64_t> high,
                     const StreamingTunables&);
// Values below 0 give the default.
std::int64_t integerNotNegative(const std::string* raw, std::int64_t value, Bound<std::int64_t> low,
                                Bound<std::int64_t> high, const StreamingTunables&);
// Values below 1 give the default.
std::int64_t integerAtLeastOne(const std::string* raw, std::int64_t value, Bound<std::int64_t> low,
                               Bound<std::int64_t> high, const StreamingTunables&);

float decimal(const std::string* raw, float value, Bound<float> low, Bound<float> high, const StreamingTunables&);
// A finite value within [low, high] as given; any other value gives the default (no clamp).
float decimalWithin(const std::string* raw, float value, Bound<float> low, Bound<float> high, const StreamingTunables&);
double decimal(const std::string* raw, double value, Bound<double> low, Bound<double> high, const StreamingTunables&);

// Milliseconds (finite, not negative) to samples at 16 kHz, truncated; `value` is in samples.
std::int64_t milliseconds(const std::string* raw, std::int64_t value, Bound<std::int64_t> low, Bound<std::int64_t> high,
                          const StreamingTunables&);
// Seconds (finite, not negative) to samples at 16 kHz, truncated; `value` is in samples.
std::int64_t seconds(const std::string* raw, std::int64_t value, Bound<std::int64_t> low, Bound<std::int64_t> high,
                     const StreamingTunables&);
// The value unchanged, the empty one included.
std::string text(const std::string* raw, std::string value, Bound<std::string> low, Bound<std::string> high,
                 const StreamingTunables&);
// Items split at ",", empty ones dropped, each a positive finite decimal (others skipped), sorted
// ascending; nothing left gives the default.
std::vector<double> list(const std::string* raw, std::vector<double> value, Bound<std::vector<double>> low,
                         Bound<std::vector<double>> high, const StreamingTunables&);

// The primary window alignment reach: 0 unless positive and finite, at most the overlap in seconds.
double alignReach(const std::string* raw, double value, Bound<double> low, Bound<double> high,
                  const StreamingTunables& partial);
// A finite value as given, else the overlap in seconds plus 2.
double frontierGuard(const std::string* raw, double value, Bound<double> low, Bound<double> high,
                     const StreamingTunables& partial);
// Minutes (finite; negative counts as 0; at most a day) to samples at 16 kHz, truncated.
std::int64_t diskMinutes(const std::string* raw, std::int64_t value, Bound<std::int64_t> low, Bound<std::int64_t> high,
                         const StreamingTunables&);

}  // namespace StreamingTunableRules
}  // namespace quillmere
