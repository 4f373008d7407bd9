#pragma once

// The row codec shared by every table record. A record lists its fields once, in declaration
// order, in a static `fields(self, visitor)` function; that one list drives inserts, row
// decoding and the JSON form, so column names and the NULL rule cannot drift apart.

#include "Database/Connection.hpp"
#include "Database/DatabaseError.hpp"
#include "Database/DatabaseValue.hpp"
#include "Database/Row.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quillmere {

template <class R>
concept TableRecord = requires {
    R::databaseTableName;
};

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

std::string base64Encode(const Blob& blob);
Blob base64Decode(const std::string& text, const char* column);

template <class T>
DatabaseValue toValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        return DatabaseValue(static_cast<std::int64_t>(v ? 1 : 0));
    else if constexpr (std::is_same_v<T, float>)
        return DatabaseValue(static_cast<double>(v));
    else
        return DatabaseValue(v);
}

template <class T>
T fromValue(const DatabaseValue& v) {
    if constexpr (std::is_same_v<T, std::string>)
        return v.asText();
    else if constexpr (std::is_same_v<T, double>)
        return v.asDouble();
    else if constexpr (std::is_same_v<T, float>)
        return static_cast<float>(v.asDouble());
    else if constexpr (std::is_same_v<T, bool>)
        return v.asInt64() != 0;
    else if constexpr (std::is_same_v<T, Blob>)
        return v.asBlob();
    else
        return static_cast<T>(v.asInt64());
}

template <class T>
nlohmann::json toJson(const T& v) {
    if constexpr (std::is_same_v<T, Blob>)
        return base64Encode(v);
    else
        return nlohmann::json(v);
}

template <class T>
T fromJson(const nlohmann::json& j, const char* column) {
    if constexpr (std::is_same_v<T, Blob>) {
        if (!j.is_string()) throw DatabaseError::rowDecoding(column);
        return base64Decode(j.get<std::string>(), column);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) throw DatabaseError::rowDecoding(column);
        return j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) throw DatabaseError::rowDecoding(column);
        return j.get<bool>();
    } else {
        if (!j.is_number()) throw DatabaseError::rowDecoding(column);
        return j.get<T>();
    }
}

// A number that JSON cannot hold would make every later snapshot of the row fail to encode,
// and NaN would be stored as NULL: such a value never reaches a table.
template <class T>
void requireFinite(const char* column, const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) {
            throw DatabaseError(DatabaseError::Kind::other,
                                std::string("Refused to store a value that is not a finite number in ") + column);
        }
    }
}

struct InsertEncoder {
    std::vector<std::string> columns;
    StatementArguments values;
    template <class T>
    void operator()(const char* column, const T& value) {
        requireFinite(column, value);
        columns.emplace_back(column);
        values.push_back(toValue(value));
    }
    template <class T>
    void operator()(const char* column, const std::optional<T>& value) {
        if (value) requireFinite(column, *value);
        columns.emplace_back(column);
        values.push_back(value ? toValue(*value) : DatabaseValue());
    }
    template <class T>
    void lenient(const char* column, const T& value, const T&) {
        (*this)(column, value);
    }
};

struct RowDecoder {
    const Row& row;
    const char* table;
    template <class T>
    void operator()(const char* column, T& value) {
        const DatabaseValue* v = row.find(column);
        if constexpr (IsOptional<T>::value) {
            if (!v || v->isNull())
                value.reset();
            else
                value = fromValue<typename IsOptional<T>::Inner>(*v);
        } else {
            if (!v || v->isNull()) throw DatabaseError::rowDecoding(column, table);
            value = fromValue<T>(*v);
        }
    }
    template <class T>
    void lenient(const char* column, T& value, const T& fallback) {
        const DatabaseValue* v = row.find(column);
        value = (!v || v->isNull()) ? fallback : fromValue<T>(*v);
    }
};

// Replaces numbers that are not finite: an optional becomes empty, any other number 0.
struct NonFiniteScrubber {
    bool replaced = false;
    template <class T>
    void operator()(const char*, T& value) {
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(value)) {
                value = 0;
                replaced = true;
            }
        } else if constexpr (IsOptional<T>::value) {
            if constexpr (std::is_floating_point_v<typename IsOptional<T>::Inner>) {
                if (value && !std::isfinite(*value)) {
                    value.reset();
                    replaced = true;
                }
            }
        }
    }
    template <class T>
    void lenient(const char* column, T& value, const T&) {
        (*this)(column, value);
    }
};

struct JsonEncoder {
    nlohmann::json& object;
    template <class T>
    void operator()(const char* column, const T& value) {
        if constexpr (IsOptional<T>::value) {
            if (value) object[column] = toJson(*value);
        } else {
            object[column] = toJson(value);
        }
    }
    template <class T>
    void lenient(const char* column, const T& value, const T&) {
        (*this)(column, value);
    }
};

struct JsonDecoder {
    const nlohmann::json& object;
    template <class T>
    void operator()(const char* column, T& value) {
        auto it = object.find(column);
        if constexpr (IsOptional<T>::value) {
            if (it == object.end() || it->is_null())
                value.reset();
            else
                value = fromJson<typename IsOptional<T>::Inner>(*it, column);
        } else {
            if (it == object.end() || it->is_null()) throw DatabaseError::rowDecoding(column);
            value = fromJson<T>(*it, column);
        }
    }
    template <class T>
    void lenient(const char* column, T& value, const T& fallback) {
        auto it = object.find(column);
        value = (it == object.end() || it->is_null()) ? fallback : fromJson<T>(*it, column);
    }
};

}  // namespace record_detail

// ---- Operations on any table record ----

template <TableRecord R>
R decodeRecord(const Row& row) {
    R r{};
    record_detail::RowDecoder d{row, R::databaseTableName};
    R::fields(r, d);
    return r;
}

template <TableRecord R>
std::vector<R> fetchRecords(Connection& db, const std::string& sql, const StatementArguments& arguments = {}) {
    Statement s(db, sql, true);
    s.bind(arguments);
    std::vector<R> out;
    while (s.step()) out.push_back(decodeRecord<R>(s.row()));
    return out;
}

// Every row of the record's table, optionally filtered/ordered by an SQL tail
// ("WHERE meeting_id = ? ORDER BY ordinal").
template <TableRecord R>
std::vector<R> fetchAllRecords(Connection& db, const std::string& tail = {}, const StatementArguments& arguments = {}) {
    return fetchRecords<R>(db, std::string("SELECT * FROM ") + R::databaseTableName + (tail.empty() ? "" : " ") + tail,
                           arguments);
}

namespace record_detail {
void reportSkippedRow(const char* table, const DatabaseError& error);
}

// For lists shown to people: a row that cannot be decoded is logged and left out instead of
// hiding every other row. When no row decodes at all (a missing column, say), the first
// error is thrown, so a broken schema still surfaces as a failure.
template <TableRecord R>
std::vector<R> fetchRecordsSkippingUndecodable(Connection& db, const std::string& sql,
                                               const StatementArguments& arguments = {}) {
    Statement s(db, sql, true);
    s.bind(arguments);
    std::vector<R> out;
    std::optional<DatabaseError> firstError;
    while (s.step()) {
        try {
            out.push_back(decodeRecord<R>(s.row()));
        } catch (const DatabaseError& e) {
            if (e.kind() != DatabaseError::Kind::rowDecoding) throw;
            record_detail::reportSkippedRow(R::databaseTableName, e);
            if (!firstError) firstError = e;
        }
    }
    if (out.empty() && firstError) throw *firstError;
    return out;
}

template <TableRecord R>
std::optional<R> fetchOneRecord(Connection& db, const std::string& sql, const StatementArguments& arguments = {}) {
    Statement s(db, sql, true);
    s.bind(arguments);
    if (!s.step()) return std::nullopt;
    return decodeRecord<R>(s.row());
}

template <TableRecord R>
std::optional<R> fetchRecordById(Connection& db, const DatabaseValue& id) {
    return fetchOneRecord<R>(db, std::string("SELECT * FROM ") + R::databaseTableName + " WHERE id = ?", {id});
}

// Plain INSERT of every column (conflicts abort the statement).
template <TableRecord R>
void insertRecord(Connection& db, const R& record) {
    record_detail::InsertEncoder e;
    R::fields(record, e);
    std::string sql = std::string("INSERT INTO ") + R::databaseTableName + " (";
    std::string marks;
    for (std::size_t i = 0; i < e.columns.size(); ++i) {
        if (i) {
            sql += ", ";
            marks += ", ";
        }
        sql += "\"" + e.columns[i] + "\"";
        marks += "?";
    }
    sql += ") VALUES (" + marks + ")";
    db.execute(sql, e.values);
}

// Repairs a row stored before non-finite numbers were refused (see `NonFiniteScrubber`);
// true when something was replaced.
template <TableRecord R>
bool replaceNonFiniteNumbers(R& record) {
    record_detail::NonFiniteScrubber scrubber;
    R::fields(record, scrubber);
    return scrubber.replaced;
}

template <TableRecord R>
nlohmann::json recordToJson(const R& record) {
    nlohmann::json j = nlohmann::json::object();
    record_detail::JsonEncoder e{j};
    R::fields(record, e);
    return j;
}

template <TableRecord R>
R recordFromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw DatabaseError(DatabaseError::Kind::rowDecoding, "expected a JSON object for a record");
    R r{};
    record_detail::JsonDecoder d{j};
    R::fields(r, d);
    return r;
}

// nlohmann's hooks, found by argument-dependent lookup for every record.
template <TableRecord R>
void to_json(nlohmann::json& j, const R& record) {
    j = recordToJson(record);
}
template <TableRecord R>
void from_json(const nlohmann::json& j, R& record) {
    record = recordFromJson<R>(j);
}

// 32-bit little-endian floats back to back, no header; a trailing partial float is ignored.
Blob floatsToBlob(const std::vector<float>& values);
std::vector<float> blobToFloats(const Blob& blob);

}  // namespace quillmere
