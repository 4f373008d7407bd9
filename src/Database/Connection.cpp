#include "Database/Connection.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <utility>

namespace quillmere {

// ---------- Statement ----------

struct Statement::CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;
    std::set<std::string> reads;
    std::set<std::string> writes;
    bool inUse = false;
};

namespace {
constexpr std::size_t kMaximumCachedStatements = 512;
}

Statement::Statement(Connection& connection, const std::string& sql, bool cached)
    : connection_(&connection), sql_(sql) {
    if (cached) {
        auto it = connection.cache_.find(sql);
        if (it != connection.cache_.end() && !it->second->inUse) {
            entry_ = it->second.get();
            entry_->inUse = true;
            stmt_ = entry_->stmt;
            names_ = entry_->names;
            connection.noteTables(entry_->reads, entry_->writes);
            return;
        }
    }
    prepare();
    std::set<std::string> reads, writes;
    connection.takeCapture(reads, writes);
    connection.noteTables(reads, writes);
    if (cached && stmt_ && !connection.cache_.count(sql) && connection.cache_.size() < kMaximumCachedStatements) {
        auto entry = std::make_unique<CacheEntry>();
        entry->stmt = stmt_;
        entry->names = names_;
        entry->reads = std::move(reads);
        entry->writes = std::move(writes);
        entry->inUse = true;
        entry_ = entry.get();
        connection.cache_.emplace(sql, std::move(entry));
    }
}

void Statement::prepare() {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(connection_->handle(), sql_.c_str(), static_cast<int>(sql_.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) {
        std::set<std::string> r, w;
        connection_->takeCapture(r, w);
        throw connection_->lastError(sql_);
    }
    if (!stmt_) return;  // empty statement
    int n = sqlite3_column_count(stmt_);
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        names->emplace_back(name ? name : "");
    }
    names_ = std::move(names);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(other.stmt_), sql_(std::move(other.sql_)), names_(std::move(other.names_)),
      entry_(other.entry_) {
    other.stmt_ = nullptr;
    other.entry_ = nullptr;
}

Statement::~Statement() {
    if (entry_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        entry_->inUse = false;
    } else if (stmt_) {
        sqlite3_finalize(stmt_);
    }
}

void Statement::bind(const StatementArguments& arguments) {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    int expected = sqlite3_bind_parameter_count(stmt_);
    if (expected != static_cast<int>(arguments.size())) {
        throw DatabaseError(DatabaseError::Kind::other,
                            "wrong number of statement arguments: expected " + std::to_string(expected) + ", got " +
                                std::to_string(arguments.size()),
                            SQLITE_RANGE, sql_);
    }
    for (int i = 0; i < expected; ++i) {
        const auto& v = arguments[static_cast<std::size_t>(i)].storage();
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(v)) {
            rc = sqlite3_bind_null(stmt_, i + 1);
        } else if (auto* x = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt_, i + 1, *x);
        } else if (auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt_, i + 1, *d);
        } else if (auto* s = std::get_if<std::string>(&v)) {
            rc = sqlite3_bind_text64(stmt_, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto* b = std::get_if<Blob>(&v)) {
            // An empty vector has no data pointer, which SQLite would bind as NULL: bind a
            // zero-length blob instead so empty and absent stay different values.
            rc = b->empty() ? sqlite3_bind_zeroblob(stmt_, i + 1, 0)
                            : sqlite3_bind_blob64(stmt_, i + 1, b->data(), b->size(), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) throw connection_->errorFor(rc, sql_);
    }
}

bool Statement::step() {
    if (!stmt_) return false;
    int rc = sqlite3_step(stmt_);
    std::set<std::string> reads, writes;
    connection_->takeCapture(reads, writes);
    if (!reads.empty() || !writes.empty()) {
        connection_->noteTables(reads, writes);
        if (entry_) {
            entry_->reads.insert(reads.begin(), reads.end());
            entry_->writes.insert(writes.begin(), writes.end());
        }
    }
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    DatabaseError error = connection_->errorFor(rc, sql_);
    sqlite3_reset(stmt_);
    throw error;
}

Row Statement::row() {
    int n = sqlite3_column_count(stmt_);
    if (!names_ || static_cast<int>(names_->size()) != n) {
        // The statement was prepared again after a schema change ("SELECT *" widened).
        auto names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            names->emplace_back(name ? name : "");
        }
        names_ = std::move(names);
        if (entry_) entry_->names = names_;
    }
    std::vector<DatabaseValue> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
            break;
        case SQLITE_FLOAT:
            values.emplace_back(sqlite3_column_double(stmt_, i));
            break;
        case SQLITE_TEXT: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            values.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
            break;
        }
        case SQLITE_BLOB: {
            auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
            auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
            values.emplace_back(p ? Blob(p, p + len) : Blob{});
            break;
        }
        default:
            values.emplace_back(nullptr);
            break;
        }
    }
    return Row(names_, std::move(values));
}

void Statement::reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

// ---------- Connection ----------

std::unique_ptr<Connection> Connection::open(const std::filesystem::path& path, const Options& options) {
    std::unique_ptr<Connection> c(new Connection());
    c->path_ = path;
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (options.readOnly) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (options.create) flags |= SQLITE_OPEN_CREATE;
    }
    int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        DatabaseError error = c->db_ ? c->errorFor(rc) : DatabaseError::fromSqlite(rc, sqlite3_errstr(rc), 0);
        throw error;
    }
    sqlite3_extended_result_codes(c->db_, 1);
    if (options.busyTimeoutSeconds > 0) {
        sqlite3_busy_timeout(c->db_, static_cast<int>(std::lround(options.busyTimeoutSeconds * 1000)));
    }
    sqlite3_set_authorizer(c->db_, &Connection::authorize, c.get());
    if (options.foreignKeys) c->execute("PRAGMA foreign_keys = ON");
    for (const auto& sql : options.preparation) c->execute(sql);
    return c;
}

std::unique_ptr<Connection> Connection::openInMemory() { return open(":memory:", Options{}); }

Connection::~Connection() {
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry->stmt);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
}

DatabaseError Connection::errorFor(int code, const std::string& sql) const {
    int extended = db_ ? sqlite3_extended_errcode(db_) : code;
    if ((extended & 0xff) != (code & 0xff)) extended = code;
    const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    int sysErr = 0;
    int primary = code & 0xff;
    if (db_ && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL ||
                primary == SQLITE_READONLY || primary == SQLITE_PERM)) {
        sysErr = sqlite3_system_errno(db_);
    }
    return DatabaseError::fromSqlite(extended, msg ? msg : sqlite3_errstr(code), sysErr, sql);
}

DatabaseError Connection::lastError(const std::string& sql) const { return errorFor(sqlite3_errcode(db_), sql); }

void Connection::execute(const std::string& sql) {
    const char* cursor = sql.c_str();
    const char* end = cursor + sql.size();
    while (cursor < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &stmt, &tail);
        {
            std::set<std::string> reads, writes;
            takeCapture(reads, writes);
            noteTables(reads, writes);
        }
        if (rc != SQLITE_OK) throw lastError(std::string(cursor, end));
        if (!stmt) break;  // only whitespace or comments left
        std::string one(cursor, tail);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
        {
            std::set<std::string> reads, writes;
            takeCapture(reads, writes);
            noteTables(reads, writes);
        }
        if (rc != SQLITE_DONE) {
            DatabaseError error = errorFor(rc, one);
            sqlite3_finalize(stmt);
            throw error;
        }
        sqlite3_finalize(stmt);
        cursor = tail;
    }
}

void Connection::execute(const std::string& sql, const StatementArguments& arguments) {
    Statement s(*this, sql, true);
    s.bind(arguments);
    while (s.step()) {}
}

std::vector<Row> Connection::fetchAll(const std::string& sql, const StatementArguments& arguments) {
    Statement s(*this, sql, true);
    s.bind(arguments);
    std::vector<Row> rows;
    while (s.step()) rows.push_back(s.row());
    return rows;
}

std::optional<Row> Connection::fetchOne(const std::string& sql, const StatementArguments& arguments) {
    Statement s(*this, sql, true);
    s.bind(arguments);
    if (s.step()) return s.row();
    return std::nullopt;
}

std::optional<std::int64_t> Connection::fetchInt(const std::string& sql, const StatementArguments& arguments) {
    auto row = fetchOne(sql, arguments);
    if (!row || row->count() == 0 || (*row)[0].isNull()) return std::nullopt;
    return (*row)[0].asInt64();
}

std::optional<std::string> Connection::fetchText(const std::string& sql, const StatementArguments& arguments) {
    auto row = fetchOne(sql, arguments);
    if (!row || row->count() == 0 || (*row)[0].isNull()) return std::nullopt;
    return (*row)[0].asText();
}

std::vector<std::string> Connection::fetchTexts(const std::string& sql, const StatementArguments& arguments) {
    std::vector<std::string> out;
    for (const auto& row : fetchAll(sql, arguments)) {
        if (row.count() > 0 && !row[0].isNull()) out.push_back(row[0].asText());
    }
    return out;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::isInTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::vector<std::string> Connection::columnNames(const std::string& table) {
    std::vector<std::string> names;
    // Table names here come from code, never from outside input; quote them all the same.
    std::string quoted = "\"";
    for (char ch : table) {
        if (ch == '"') quoted += '"';
        quoted += ch;
    }
    quoted += '"';
    for (const auto& row : fetchAll("PRAGMA table_info(" + quoted + ")")) {
        if (auto name = row.text("name")) names.push_back(*name);
    }
    return names;
}

bool Connection::tableExists(const std::string& table) {
    return fetchInt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
}

void Connection::setTracking(bool reads, bool writes) {
    trackReads_ = reads;
    trackWrites_ = writes;
}

void Connection::takeCapture(std::set<std::string>& reads, std::set<std::string>& writes) {
    reads = std::exchange(captureReads_, {});
    writes = std::exchange(captureWrites_, {});
}

void Connection::noteTables(const std::set<std::string>& reads, const std::set<std::string>& writes) {
    if (trackReads_) readTables_.insert(reads.begin(), reads.end());
    if (trackWrites_) writtenTables_.insert(writes.begin(), writes.end());
}

std::set<std::string> Connection::takeReadTables() { return std::exchange(readTables_, {}); }
std::set<std::string> Connection::takeWrittenTables() { return std::exchange(writtenTables_, {}); }

int Connection::authorize(void* self, int action, const char* a, const char* b, const char*, const char*) {
    auto* c = static_cast<Connection*>(self);
    switch (action) {
    case SQLITE_READ:
        if (a) c->captureReads_.insert(a);
        break;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
        if (a) c->captureWrites_.insert(a);
        break;
    case SQLITE_ALTER_TABLE:
        if (b) c->captureWrites_.insert(b);
        break;
    default:
        break;
    }
    return SQLITE_OK;
}

void inTransaction(Connection& db, const std::function<void()>& body, const char* begin) {
    db.execute(begin);
    try {
        body();
        db.execute("COMMIT");
    } catch (...) {
        if (db.isInTransaction()) {
            try {
                db.execute("ROLLBACK");
            } catch (...) {}
        }
        throw;
    }
}

}  // namespace quillmere
