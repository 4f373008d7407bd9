#pragma once

// Enumerations stored and exchanged by a text raw value. Each specialises RawValues<E> with a
// table of (case, raw value) (an EnumTextTable); the JSON form is the raw text, and building a
// case from text matches exactly (case-sensitive), anything else giving no value.

#include "Core/EnumText.hpp"
#include "Core/Json.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

template <class E>
struct RawValues;

template <class E>
concept HasRawValues = requires {
    RawValues<E>::table;
};

template <HasRawValues E>
constexpr std::string_view rawValue(E value) {
    return enumText(RawValues<E>::table, value);
}

template <HasRawValues E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    return enumFromText(RawValues<E>::table, raw);
}

}  // namespace quillmere

// The JSON form of every raw-value enumeration is its raw text.
namespace nlohmann {
template <class E>
struct adl_serializer<E, std::enable_if_t<quillmere::HasRawValues<E>>> {
    template <class BasicJson>
    static void to_json(BasicJson& j, const E& value) {
        j = std::string(quillmere::rawValue(value));
    }
    template <class BasicJson>
    static void from_json(const BasicJson& j, E& value) {
        if (!j.is_string()) throw std::invalid_argument("expected a raw value string");
        const auto& text = j.template get_ref<const std::string&>();
        auto parsed = quillmere::fromRawValue<E>(text);
        if (!parsed) throw std::invalid_argument("cannot initialize from invalid raw value \"" + text + "\"");
        value = *parsed;
    }
};
}  // namespace nlohmann
