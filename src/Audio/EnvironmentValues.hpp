#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quillmere {

// The process environment as the audio tunables read it: name to value.
using Environment = std::map<std::string, std::string>;

// A snapshot of the process's environment.
Environment processEnvironment();

// The value of `name`, or nothing when it is not set.
std::optional<std::string> environmentValue(const Environment& environment, const std::string& name);

// Strict parsers for tunables: the whole text must be the number, with no blank before or after
// it and a period as the decimal point whatever the locale. Floating-point text may carry a sign,
// an exponent, or be "inf" or "nan"; integers are decimal digits with an optional sign and must
// fit the type.
std::optional<float> parseFloatValue(const std::string& text);
std::optional<double> parseDoubleValue(const std::string& text);
std::optional<std::int64_t> parseIntegerValue(const std::string& text);
std::optional<std::int32_t> parseInt32Value(const std::string& text);

}  // namespace quillmere
