#pragma once

// Writes JSON text the way the platform's JSON encoder does.
//
// Default settings: compact (no white space), keys in the order the value holds them
// (insertion order for Json, which is nlohmann::ordered_json), "/" written as "\/", text as
// UTF-8 with only '"', '\\' and control characters escaped, integers as integers, and floating
// point values in the shortest form that reads back to the same double, an integral value
// without ".0" (1.0 -> 1, 0.1 -> 0.1), exponent form below 1e-4 and above 2^54 (1e-05, 2e+16).
// A NaN or infinity cannot be encoded: encode() throws JsonEncodingError and writes nothing.
//
// Options: sortedKeys sorts every object's keys by their UTF-8 bytes (code point order);
// prettyPrinted indents by two spaces and separates keys from values with " : ", as the platform
// prints; an empty object or array stays "{}" / "[]"; escapeSlashes off writes "/" plainly.

#include <stdexcept>
#include <string>

#include "Core/Json.hpp"

namespace quillmere {

class JsonEncodingError : public std::runtime_error {
public:
    enum class Kind { invalidValue };
    explicit JsonEncodingError(const std::string& message) : std::runtime_error(message) {}
    Kind kind() const noexcept { return Kind::invalidValue; }
};

class JsonEncoder {
public:
    struct Options {
        bool sortedKeys = false;
        bool prettyPrinted = false;
        bool escapeSlashes = true;
    };

    JsonEncoder() = default;
    explicit JsonEncoder(Options options) : options_(options) {}

    const Options& options() const noexcept { return options_; }

    std::string encode(const Json& value) const;
    /// nlohmann::json keeps keys sorted already; written with the same rules.
    std::string encode(const nlohmann::json& value) const;

    /// Anything with a to_json for Json.
    template <class T>
    std::string encode(const T& value) const {
        return encode(Json(value));
    }

    /// The shortest text that reads back to `value`, as the encoder writes numbers (finite only).
    static std::string formatDouble(double value);

private:
    Options options_{};
};

}  // namespace quillmere
