#pragma once

#include "Database/DatabaseMigrator.hpp"
#include "Database/DatabasePool.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// What the application shell supplies to show the open-failure alert. `runCriticalAlert`
// must run a modal critical alert on the main thread (hopping there and blocking the caller
// when called from another thread) with the buttons "Quit" and "Reveal Data Folder", and
// return true when "Reveal Data Folder" closed it.
class DatabaseFailureAlert {
public:
    virtual ~DatabaseFailureAlert() = default;
    virtual bool runCriticalAlert(const std::string& title, const std::string& message) = 0;
    virtual void revealInFileViewer(const std::filesystem::path& folder) = 0;
};

// Owns the one database of the process, `quillmere.db` in the data folder.
class DatabaseManager {
public:
    // Everything the open sequence takes from the rest of the application. The defaults use
    // the data folder and the process's own arguments; the launch shell sets the alert.
    struct Environment {
        std::function<std::filesystem::path()> dataDirectory;  // throws when it cannot be made
        // The one-time legacy check key ("dbConsolidatedFresh_v16").
        std::function<bool()> legacyCheckDone;
        std::function<void()> markLegacyCheckDone;
        std::vector<std::string> arguments;  // argv, program path first
        std::function<bool(const std::vector<std::string>&)> isPlainLaunch;
        bool isTestHost = false;
        bool sandboxActive = false;
        std::shared_ptr<DatabaseFailureAlert> alert;  // none: always report on standard error
        std::function<void(int)> exit;                // defaults to std::exit

        static Environment processDefault();
    };

    static constexpr const char* fileName = "quillmere.db";
    static constexpr const char* legacyCheckKey = PreferencesKey::Keys::dbConsolidatedFresh_v16;

    // Sets what the first `shared()` will use; has no effect once the database is open.
    static void configure(Environment environment);
    // The one instance; the first call opens and migrates the database or ends the process.
    static DatabaseManager& shared();

    // Opens and migrates the database of `environment`; throws the error of the failed step.
    // `shared()` is this plus the failure path; tests use it directly.
    static std::unique_ptr<DatabaseManager> open(const Environment& environment);

    DatabasePool& dbQueue() { return *dbQueue_; }

    static DatabaseMigrator makeMigrator();
    // Rebuilds one meeting's full-text row inside the caller's transaction.
    static void rebuildMeetingFTS(const std::string& meetingId, Connection& db);

    // (title, message) of the failure alert for an error's description.
    static std::pair<std::string, std::string> fatalDBInitAlertContent(const std::string& description);
    static std::string headlessFatalReport(const std::string& title, const std::string& message,
                                           const std::string& fullDescription, const std::string& description);
    // The failure path: alert or standard-error report, then exit with status 1.
    static void reportFatalOpenFailure(const std::exception& error, const Environment& environment);

    // The expected (table, column) pairs checked after migration.
    static const std::vector<std::pair<std::string, std::string>>& expectedColumns();

    // Steps of the open sequence, public so tests can run them on files of their own.
    static void wipeLegacyDatabaseIfNeeded(const std::filesystem::path& path, const Environment& environment);
    enum class SchemaShape { exists, doesNotExist, unknown };
    static SchemaShape hasCurrentSchemaShape(const std::filesystem::path& path);
    static void verifyExpectedColumns(DatabasePool& pool);
    static void restrictDatabaseFilePermissions(const std::filesystem::path& path);
    static void v23NormalizeProfileVectors(Connection& db);

    // The per-connection statements run on every connection the pool opens.
    static const std::vector<std::string>& connectionPreparation();
    static DatabasePool::Configuration poolConfiguration();

    // One write running "PRAGMA analysis_limit = 400" then "PRAGMA optimize"; a failed write is
    // logged and skipped, since a stale query plan is never worth failing a launch or a sweep.
    void optimizeQueryPlanner();

private:
    explicit DatabaseManager(std::unique_ptr<DatabasePool> pool) : dbQueue_(std::move(pool)) {}
    void setupDatabase();

    std::unique_ptr<DatabasePool> dbQueue_;
};

}  // namespace quillmere
