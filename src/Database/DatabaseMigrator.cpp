#include "Database/DatabaseMigrator.hpp"

#include "Database/Connection.hpp"
#include "Database/DatabasePool.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

namespace quillmere {

void DatabaseMigrator::registerMigration(std::string identifier, Body body) {
    if (std::find(identifiers_.begin(), identifiers_.end(), identifier) != identifiers_.end()) {
        throw std::logic_error("migration registered twice: " + identifier);
    }
    identifiers_.push_back(std::move(identifier));
    bodies_.push_back(std::move(body));
}

std::vector<std::string> DatabaseMigrator::appliedIdentifiers(Connection& db) {
    if (!db.tableExists(appliedTableName)) return {};
    return db.fetchTexts(fmt::format("SELECT identifier FROM {}", appliedTableName));
}

void DatabaseMigrator::migrate(DatabasePool& pool, const std::optional<std::string>& upTo) const {
    pool.writeWithoutTransaction([&](Connection& db) { migrate(db, upTo); });
}

void DatabaseMigrator::migrate(Connection& db, const std::optional<std::string>& upTo) const {
    if (upTo && std::find(identifiers_.begin(), identifiers_.end(), *upTo) == identifiers_.end()) {
        throw std::invalid_argument("unknown migration identifier: " + *upTo);
    }
    auto appliedList = appliedIdentifiers(db);
    // A newer build's schema may mean something this one would misread or overwrite: refuse
    // it before writing anything.
    std::vector<std::string> unknown;
    for (const auto& id : appliedList) {
        if (std::find(identifiers_.begin(), identifiers_.end(), id) == identifiers_.end()) unknown.push_back(id);
    }
    if (!unknown.empty()) {
        throw DatabaseError(DatabaseError::Kind::newerVersion,
                            fmt::format("This database was written by a newer version of Quillmere (it has "
                                        "migrations this version does not know: {}). Update Quillmere to open it; "
                                        "the database was left as it is.",
                                        fmt::join(unknown, ", ")));
    }
    db.execute(fmt::format("CREATE TABLE IF NOT EXISTS {} (identifier TEXT NOT NULL PRIMARY KEY)", appliedTableName));
    std::set<std::string> applied(appliedList.begin(), appliedList.end());

    for (std::size_t i = 0; i < identifiers_.size(); ++i) {
        const auto& id = identifiers_[i];
        if (!applied.count(id)) {
            // Foreign-key enforcement can only change outside a transaction.
            db.execute("PRAGMA foreign_keys = OFF");
            try {
                inTransaction(db, [&] {
                    // Another connection to the file (the other process of the application)
                    // may have applied it since the list above was read.
                    if (db.fetchInt(fmt::format("SELECT 1 FROM {} WHERE identifier = ?", appliedTableName), {id})) {
                        return;
                    }
                    bodies_[i](db);
                    auto violation = db.fetchOne("PRAGMA foreign_key_check");
                    if (violation) {
                        throw DatabaseError(
                            DatabaseError::Kind::sqlite,
                            fmt::format("SQLite error 19: FOREIGN KEY constraint violation - from {}({}) to {}, "
                                        "in migration {}",
                                        violation->text("table").value_or("?"), violation->int64("rowid").value_or(0),
                                        violation->text("parent").value_or("?"), id),
                            19);
                    }
                    db.execute(fmt::format("INSERT INTO {} (identifier) VALUES (?)", appliedTableName), {id});
                });
            } catch (...) {
                try {
                    db.execute("PRAGMA foreign_keys = ON");
                } catch (...) {}
                throw;
            }
            db.execute("PRAGMA foreign_keys = ON");
        }
        if (upTo && id == *upTo) break;
    }
}

}  // namespace quillmere
