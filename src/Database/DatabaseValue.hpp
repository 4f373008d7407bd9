#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

using Blob = std::vector<std::uint8_t>;

// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB.
class DatabaseValue {
public:
    using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

    DatabaseValue() : v_(nullptr) {}
    DatabaseValue(std::nullptr_t) : v_(nullptr) {}
    DatabaseValue(int x) : v_(static_cast<std::int64_t>(x)) {}
    DatabaseValue(std::int64_t x) : v_(x) {}
    DatabaseValue(bool x) : v_(static_cast<std::int64_t>(x ? 1 : 0)) {}
    DatabaseValue(double x) : v_(x) {}
    DatabaseValue(float x) : v_(static_cast<double>(x)) {}
    DatabaseValue(std::string x) : v_(std::move(x)) {}
    DatabaseValue(const char* x) : v_(std::string(x)) {}
    DatabaseValue(Blob x) : v_(std::move(x)) {}
    template <class T>
    DatabaseValue(const std::optional<T>& x) : v_(nullptr) {
        if (x) *this = DatabaseValue(*x);
    }

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
    const Storage& storage() const { return v_; }

    // Conversions follow SQLite's own rules between storage classes.
    std::int64_t asInt64() const;
    double asDouble() const;
    std::string asText() const;
    Blob asBlob() const;

    bool operator==(const DatabaseValue& other) const { return v_ == other.v_; }

private:
    Storage v_;
};

using StatementArguments = std::vector<DatabaseValue>;

}  // namespace quillmere
