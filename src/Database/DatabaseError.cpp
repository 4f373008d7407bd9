#include "Database/DatabaseError.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quillmere {

DatabaseError::DatabaseError(Kind kind, std::string description, int resultCode, std::string sql)
    : std::runtime_error(std::move(description)), kind_(kind), resultCode_(resultCode), sql_(std::move(sql)) {}

DatabaseError DatabaseError::fromSqlite(int resultCode, const std::string& message, int systemErrno, std::string sql) {
    std::string text = fmt::format("SQLite error {}: {}", resultCode & 0xff, message);
    if (systemErrno != 0) {
        text += fmt::format(" ({})", std::strerror(systemErrno));
    }
    return DatabaseError(Kind::sqlite, std::move(text), resultCode, std::move(sql));
}

DatabaseError DatabaseError::rowDecoding(const std::string& column, const std::string& table) {
    std::string text = table.empty()
                           ? fmt::format("Row decoding failed: column \"{}\" is missing or NULL", column)
                           : fmt::format("Row decoding failed: column \"{}\" of {} is missing or NULL", column, table);
    return DatabaseError(Kind::rowDecoding, std::move(text));
}

std::string DatabaseError::fullDescription() const {
    if (sql_.empty()) return what();
    return fmt::format("{} - while executing `{}`", what(), sql_);
}

}  // namespace quillmere
