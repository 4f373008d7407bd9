#pragma once

#include "Database/DatabaseError.hpp"
#include "Database/DatabaseValue.hpp"
#include "Database/Row.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillmere {

class Connection;

// A prepared statement; steps through its rows one at a time.
class Statement {
public:
    // `cached`: reuse the connection's prepared statement for this text (reset after use).
    Statement(Connection& connection, const std::string& sql, bool cached = false);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&&) noexcept;

    void bind(const StatementArguments& arguments);
    // Advances to the next row; false when done. Throws the statement's error.
    bool step();
    Row row();
    void reset();
    const std::string& sql() const { return sql_; }

private:
    friend class Connection;
    struct CacheEntry;
    void prepare();

    Connection* connection_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
    std::shared_ptr<const std::vector<std::string>> names_;
    CacheEntry* entry_ = nullptr;
};

// One SQLite connection. Not thread-safe: the pool hands each connection to one thread at a time.
class Connection {
public:
    struct Options {
        bool readOnly = false;
        bool create = true;
        double busyTimeoutSeconds = 0;  // 0: no busy handling (fail at once)
        bool foreignKeys = true;
        std::vector<std::string> preparation;  // statements run right after opening
    };

    static std::unique_ptr<Connection> open(const std::filesystem::path& path, const Options& options);
    static std::unique_ptr<Connection> openInMemory();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a script of one or more statements; the first failing statement throws.
    void execute(const std::string& sql);
    // Runs one statement with arguments, draining any rows it returns.
    void execute(const std::string& sql, const StatementArguments& arguments);

    std::vector<Row> fetchAll(const std::string& sql, const StatementArguments& arguments = {});
    std::optional<Row> fetchOne(const std::string& sql, const StatementArguments& arguments = {});
    std::optional<std::int64_t> fetchInt(const std::string& sql, const StatementArguments& arguments = {});
    std::optional<std::string> fetchText(const std::string& sql, const StatementArguments& arguments = {});
    std::vector<std::string> fetchTexts(const std::string& sql, const StatementArguments& arguments = {});

    std::int64_t changes() const;
    std::int64_t lastInsertRowId() const;
    bool isInTransaction() const;

    // Column names of a table as `PRAGMA table_info` lists them (rows with a NULL name skipped).
    std::vector<std::string> columnNames(const std::string& table);
    bool tableExists(const std::string& table);

    // Table tracking, used by change observation: which tables statements prepared on this
    // connection read, and which they change.
    void setTracking(bool reads, bool writes);
    std::set<std::string> takeReadTables();
    std::set<std::string> takeWrittenTables();

    DatabaseError lastError(const std::string& sql = {}) const;
    DatabaseError errorFor(int code, const std::string& sql = {}) const;
    sqlite3* handle() const { return db_; }
    const std::filesystem::path& path() const { return path_; }

private:
    friend class Statement;
    Connection() = default;
    // Tables the statement just prepared reads and changes (kept with cached statements, since
    // the authorizer only sees a statement when it is prepared).
    void takeCapture(std::set<std::string>& reads, std::set<std::string>& writes);
    void noteTables(const std::set<std::string>& reads, const std::set<std::string>& writes);
    static int authorize(void* self, int action, const char* a, const char* b, const char* c, const char* d);

    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    bool trackReads_ = false;
    bool trackWrites_ = false;
    std::set<std::string> readTables_;
    std::set<std::string> writtenTables_;
    std::set<std::string> captureReads_;
    std::set<std::string> captureWrites_;
    std::map<std::string, std::unique_ptr<Statement::CacheEntry>> cache_;
};

// Wraps a closure in BEGIN/COMMIT on the given connection, rolling back on any exception.
void inTransaction(Connection& db, const std::function<void()>& body, const char* begin = "BEGIN IMMEDIATE");

}  // namespace quillmere
