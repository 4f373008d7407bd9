#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class Connection;
class DatabasePool;

// Applies named migrations once each, in registration order. Every migration runs in its own
// transaction with foreign-key enforcement suspended; before it commits the whole database is
// checked for foreign-key violations, and its identifier is recorded in the same transaction.
class DatabaseMigrator {
public:
    using Body = std::function<void(Connection&)>;

    // The table of applied identifiers.
    static constexpr const char* appliedTableName = "quillmere_migrations";

    void registerMigration(std::string identifier, Body body);
    const std::vector<std::string>& identifiers() const { return identifiers_; }

    // Runs every registered migration not yet recorded, up to and including `upTo` when given.
    // A database that records an identifier this build does not register (a newer version
    // wrote it) is refused with DatabaseError::Kind::newerVersion before anything is written.
    void migrate(DatabasePool& pool, const std::optional<std::string>& upTo = std::nullopt) const;
    // The same on a plain connection (which must not be inside a transaction).
    void migrate(Connection& db, const std::optional<std::string>& upTo = std::nullopt) const;

    // Identifiers recorded in the database, including ones this build does not know.
    static std::vector<std::string> appliedIdentifiers(Connection& db);

private:
    std::vector<std::string> identifiers_;
    std::vector<Body> bodies_;
};

}  // namespace quillmere
