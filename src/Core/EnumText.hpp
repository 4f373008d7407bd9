#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quillmere {

// The text of each case of an enumeration (a stored raw value, a log word, a name in a message),
// kept in one table instead of a hand-written switch, so a case and its text are written once and
// text turns back into a case through the same table. The texts are string literals: data() of a
// text is terminated.
template <class E, std::size_t N>
using EnumTextTable = std::array<std::pair<E, std::string_view>, N>;

// The text of `value`, or `fallback` when the table lacks the case.
template <class E, std::size_t N>
constexpr std::string_view enumText(const EnumTextTable<E, N>& table, E value, std::string_view fallback = {}) {
    for (const auto& [item, text] : table) {
        if (item == value) return text;
    }
    return fallback;
}

// The case whose text is exactly `text` (case-sensitive), if any.
template <class E, std::size_t N>
constexpr std::optional<E> enumFromText(const EnumTextTable<E, N>& table, std::string_view text) {
    for (const auto& [item, itemText] : table) {
        if (itemText == text) return item;
    }
    return std::nullopt;
}

}  // namespace quillmere
