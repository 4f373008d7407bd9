#pragma once

#include <stdexcept>
#include <string>

namespace quillmere {

// Every failure of the database layer: a statement SQLite refused, a row that could not be
// decoded into a record, or a broken open. `what()` is the description shown to people.
class DatabaseError : public std::runtime_error {
public:
    enum class Kind {
        sqlite,        // SQLite returned an error code
        rowDecoding,   // a non-optional column was missing or NULL
        notBuiltYet,   // a neighbouring service this step needs does not exist yet
        newerVersion,  // the database records migrations only a newer version knows
        other,
    };

    DatabaseError(Kind kind, std::string description, int resultCode = 0, std::string sql = {});

    // Builds the error for the connection's last failure; `systemErrno` adds the OS reason
    // (for example "No space left on device") when SQLite reports one.
    static DatabaseError fromSqlite(int resultCode, const std::string& message, int systemErrno, std::string sql = {});
    static DatabaseError rowDecoding(const std::string& column, const std::string& table = {});

    Kind kind() const { return kind_; }
    int resultCode() const { return resultCode_; }
    int primaryResultCode() const { return resultCode_ & 0xff; }
    const std::string& sql() const { return sql_; }
    // The full description: the message plus the statement that failed, if any.
    std::string fullDescription() const;

private:
    Kind kind_;
    int resultCode_;
    std::string sql_;
};

}  // namespace quillmere
