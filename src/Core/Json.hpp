#pragma once

// JSON over nlohmann::json.
//
// `Json` is nlohmann::ordered_json: objects keep their keys in insertion order, which is the order
// the platform's encoder writes a record's fields in when keys are not sorted. Records write
// `to_json(Json&, const T&)` / `from_json(const Json&, T&)`; JsonEncoder sorts keys when asked.
//
// Conventions for records (the "default settings"): instants are numbers of seconds since
// 2001-01-01T00:00:00Z (Instant), UUIDs upper-case text (Uuid), binary data base64 text,
// optional fields left out when they hold no value (setIfPresent), enumerations as their raw text.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Instant.hpp"
#include "Core/Uuid.hpp"

namespace quillmere {

using Json = nlohmann::ordered_json;

/// A decoding failure, shaped like the platform's decoding errors: what() is the user-facing
/// description ("The data couldn't be read because it is missing." / "... isn't in the correct
/// format."), detail() says which key and what was wrong.
class JsonDecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };

    JsonDecodingError(Kind kind, std::string key, std::string detail);

    Kind kind() const noexcept { return kind_; }
    /// The key involved, empty when the error is not about one field.
    const std::string& key() const noexcept { return key_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string key_;
    std::string detail_;
};

/// Parses UTF-8 JSON text; throws JsonDecodingError(dataCorrupted) on malformed input.
Json parseJson(std::string_view text);
/// As parseJson, but nullopt instead of throwing.
std::optional<Json> tryParseJson(std::string_view text) noexcept;

namespace json_detail {

/// Strict conversion of one value. Numbers are not turned into text or the other way round;
/// an integer target accepts an integral floating-point value that fits (1.0 -> 1) and nothing
/// else; booleans are only true and false. Returns nullopt when the type does not match.
template <class T, class BasicJson>
std::optional<T> convert(const BasicJson& j) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return std::nullopt;
        return j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (j.is_number_unsigned()) {
            auto v = j.template get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
            return static_cast<T>(v);
        }
        if (j.is_number_integer()) {
            auto v = j.template get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0) return std::nullopt;
                if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return std::nullopt;
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return std::nullopt;
            }
            return static_cast<T>(v);
        }
        if (j.is_number_float()) {
            double d = j.template get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
            // Compare against the range as doubles; 2^63 and 2^64 are exact.
            if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
                d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
                return std::nullopt;
            return static_cast<T>(d);
        }
        return std::nullopt;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return std::nullopt;
        return j.template get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return std::nullopt;
        return j.template get<std::string>();
    } else {
        try {
            return j.template get<T>();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        } catch (const std::invalid_argument&) {
            return std::nullopt;
        } catch (const JsonDecodingError&) {
            return std::nullopt;
        }
    }
}

[[noreturn]] void throwTypeMismatch(std::string_view key);
[[noreturn]] void throwKeyNotFound(std::string_view key);
[[noreturn]] void throwValueNotFound(std::string_view key);
[[noreturn]] void throwNotAnObject(std::string_view key);

}  // namespace json_detail

/// Writes `key` only when `value` holds something (optional fields are left out, not null).
template <class BasicJson, class T>
void setIfPresent(BasicJson& j, std::string_view key, const std::optional<T>& value) {
    if (value) j[std::string(key)] = *value;
}

/// The value of a required field. Throws JsonDecodingError: keyNotFound when missing,
/// valueNotFound when null, typeMismatch when of the wrong type.
template <class T, class BasicJson>
T requiredField(const BasicJson& j, std::string_view key) {
    if (!j.is_object()) json_detail::throwNotAnObject(key);
    auto it = j.find(key);
    if (it == j.end()) json_detail::throwKeyNotFound(key);
    if (it->is_null()) json_detail::throwValueNotFound(key);
    auto v = json_detail::convert<T>(*it);
    if (!v) json_detail::throwTypeMismatch(key);
    return std::move(*v);
}

/// An optional field: nullopt when missing or null; a value of the wrong type still throws
/// (typeMismatch), as the platform's decoder does for optional fields.
template <class T, class BasicJson>
std::optional<T> optionalField(const BasicJson& j, std::string_view key) {
    if (!j.is_object()) json_detail::throwNotAnObject(key);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    auto v = json_detail::convert<T>(*it);
    if (!v) json_detail::throwTypeMismatch(key);
    return v;
}

/// A leniently read field: nullopt when missing, null, of the wrong type or when `j` is not an
/// object. Never throws on content.
template <class T, class BasicJson>
std::optional<T> lenientField(const BasicJson& j, std::string_view key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return json_detail::convert<T>(*it);
}

/// A leniently read value (not a field): nullopt when null or of the wrong type.
template <class T, class BasicJson>
std::optional<T> lenientValue(const BasicJson& j) {
    if (j.is_null()) return std::nullopt;
    return json_detail::convert<T>(j);
}

/// A float as the double that prints as the float's own shortest text (0.1f -> 0.1, not
/// 0.10000000149011612), so single-precision fields read in JSON as they do on the platform.
double floatForJson(float value) noexcept;

/// Binary data as base64 text.
Json dataToJson(const std::vector<std::uint8_t>& bytes);
/// nullopt when the value is not a string of valid base64.
std::optional<std::vector<std::uint8_t>> dataFromJson(const Json& j);

}  // namespace quillmere

NLOHMANN_JSON_NAMESPACE_BEGIN
/// std::optional as a value: nullopt <-> null. A record's optional *fields* are instead left out
/// when empty (setIfPresent); this covers optionals inside lists and maps.
template <class T>
struct adl_serializer<std::optional<T>> {
    template <class BasicJson>
    static void to_json(BasicJson& j, const std::optional<T>& value) {
        if (value)
            j = *value;
        else
            j = nullptr;
    }
    template <class BasicJson>
    static void from_json(const BasicJson& j, std::optional<T>& value) {
        if (j.is_null())
            value.reset();
        else
            value = j.template get<T>();
    }
};
NLOHMANN_JSON_NAMESPACE_END
