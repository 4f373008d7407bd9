#include "Database/DatabaseManager.hpp"

#include "Database/Schema.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

namespace quillmere {

namespace {

std::string lowercased(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

std::string localizedDescription(const std::exception& e) { return e.what(); }

std::string fullDescription(const std::exception& e) {
    if (auto* db = dynamic_cast<const DatabaseError*>(&e)) return db->fullDescription();
    return e.what();
}

std::mutex& configurationMutex() {
    static std::mutex m;
    return m;
}
std::optional<DatabaseManager::Environment>& configuredEnvironment() {
    static std::optional<DatabaseManager::Environment> env;
    return env;
}

}  // namespace

DatabaseManager::Environment DatabaseManager::Environment::processDefault() {
    Environment env;
    env.dataDirectory = [] { return AppPaths::dataDirectory(); };
    env.legacyCheckDone = [] { return AppDefaults::standard().boolForKey(legacyCheckKey); };
    env.markLegacyCheckDone = [] { AppDefaults::standard().setBool(legacyCheckKey, true); };
    env.arguments = BenchSandbox::processArguments();
    env.isPlainLaunch = [](const std::vector<std::string>& args) {
        // The launch shell sets its own guard through `configure`; without it, any argument
        // that looks like a flag counts as a non-plain launch.
        return std::none_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                            [](const std::string& a) { return !a.empty() && a[0] == '-'; });
    };
    env.isTestHost = Log::isTestHost();
    env.sandboxActive = BenchSandbox::resolution().has_value();
    env.exit = [](int status) { std::exit(status); };
    return env;
}

void DatabaseManager::configure(Environment environment) {
    std::lock_guard lock(configurationMutex());
    configuredEnvironment() = std::move(environment);
}

DatabaseManager& DatabaseManager::shared() {
    static DatabaseManager* instance = [] {
        Environment env;
        {
            std::lock_guard lock(configurationMutex());
            env = configuredEnvironment() ? *configuredEnvironment() : Environment::processDefault();
        }
        try {
            return open(env).release();
        } catch (const std::exception& e) {
            reportFatalOpenFailure(e, env);
            std::exit(1);  // reportFatalOpenFailure does not return in the process default
        }
    }();
    return *instance;
}

const std::vector<std::string>& DatabaseManager::connectionPreparation() {
    static const std::vector<std::string> statements{
        "PRAGMA mmap_size = 268435456",
        "PRAGMA cache_size = -16384",
        "PRAGMA journal_size_limit = 33554432",
    };
    return statements;
}

DatabasePool::Configuration DatabaseManager::poolConfiguration() {
    DatabasePool::Configuration c;
    c.writerBusyTimeoutSeconds = 5.0;
    c.readerBusyTimeoutSeconds = 10.0;
    c.foreignKeys = true;
    c.preparation = connectionPreparation();
    return c;
}

std::unique_ptr<DatabaseManager> DatabaseManager::open(const Environment& environment) {
    const std::filesystem::path folder = environment.dataDirectory();
    const std::filesystem::path path = folder / fileName;
    wipeLegacyDatabaseIfNeeded(path, environment);

    std::unique_ptr<DatabaseManager> manager(new DatabaseManager(DatabasePool::open(path, poolConfiguration())));
    Log::system().debug([&] { return "📦 Database initialized at: " + path.string(); });
    manager->setupDatabase();
    manager->optimizeQueryPlanner();
    restrictDatabaseFilePermissions(path);
    return manager;
}

void DatabaseManager::setupDatabase() {
    makeMigrator().migrate(*dbQueue_);
    verifyExpectedColumns(*dbQueue_);

    const std::int64_t reset = dbQueue_->write([](Connection& db) {
        db.execute(
            "UPDATE meetings SET processing_status = 'pending_enrichment' WHERE processing_status = 'processing'");
        return db.changes();
    });
    if (reset > 0) {
        Log::system().debug([&] {
            return fmt::format("🔄 Reset {} meeting(s) from 'processing' to 'pending_enrichment' (crash recovery)",
                               reset);
        });
    }

    const std::int64_t version =
        dbQueue_->read([](Connection& db) { return db.fetchInt("PRAGMA user_version").value_or(0); });
    Log::system().debug([&] { return fmt::format("📊 Database schema version: {}", version); });
}

void DatabaseManager::optimizeQueryPlanner() {
    try {
        dbQueue_->write([](Connection& db) {
            db.execute("PRAGMA analysis_limit = 400");
            db.execute("PRAGMA optimize");
        });
    } catch (const std::exception& e) {
        Log::system().debug([&] { return std::string("📦 PRAGMA optimize skipped: ") + e.what(); });
    }
}

const std::vector<std::pair<std::string, std::string>>& DatabaseManager::expectedColumns() {
    static const std::vector<std::pair<std::string, std::string>> columns{
        {"speaker_samples", "origin_profile_id"},
        {"speaker_samples", "evidence_seconds"},
        {"speaker_samples", "segment_coherence"},
        {"meeting_speaker_embeddings", "evidence_seconds"},
        {"meeting_speaker_embeddings", "segment_coherence"},
        {"profile_link_events", "id"},
        {"retro_enroll_undo", "meeting_id"},
        {"retro_enroll_undo", "ledger_seq"},
        {"profile_link_declines", "profile_id"},
        {"meeting_segments", "override_profile_id"},
        {"meeting_history_markers", "payload"},
        {"meetings", "enrichment_failure_reason"},
        {"meetings", "recording_timezone"},
        {"meetings", "enrichment_terminal"},
        {"speakers", "centroid_builder_version"},
    };
    return columns;
}

void DatabaseManager::verifyExpectedColumns(DatabasePool& pool) {
    try {
        pool.read([](Connection& db) {
            for (const auto& [table, column] : expectedColumns()) {
                auto names = db.columnNames(table);
                if (names.empty()) {
                    Log::system().fault("❌ SCHEMA DIVERGENCE: table " + table +
                                        " does not exist after migration. Every read and write against it will fail.");
                } else if (std::find(names.begin(), names.end(), column) == names.end()) {
                    Log::system().fault("❌ SCHEMA DIVERGENCE: " + table + "." + column +
                                        " is missing after migration. A write naming it will fail. See "
                                        "Schema.v43MergeMarkerPayloadRepair.");
                }
            }
        });
    } catch (const std::exception& e) {
        Log::system().error(std::string("Schema verification failed: ") + e.what());
    }
}

void DatabaseManager::restrictDatabaseFilePermissions(const std::filesystem::path& path) {
    for (const auto& file : {path.string(), path.string() + "-wal", path.string() + "-shm"}) {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) continue;
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
        if (ec) Log::system().error("Failed to restrict permissions on " + file + ": " + ec.message());
    }
}

DatabaseManager::SchemaShape DatabaseManager::hasCurrentSchemaShape(const std::filesystem::path& path) {
    try {
        Connection::Options options;
        options.readOnly = true;
        options.create = false;
        options.foreignKeys = false;
        auto db = Connection::open(path, options);
        return db->tableExists("meeting_edit_journal") ? SchemaShape::exists : SchemaShape::doesNotExist;
    } catch (const std::exception& e) {
        Log::system().warning(
            "[DBReset] Could not inspect " + path.string() + " for schema shape before legacy wipe: " + e.what(), true);
        return SchemaShape::unknown;
    }
}

void DatabaseManager::wipeLegacyDatabaseIfNeeded(const std::filesystem::path& path, const Environment& environment) {
    if (environment.legacyCheckDone && environment.legacyCheckDone()) return;
    auto markDone = [&] {
        if (environment.markLegacyCheckDone) environment.markLegacyCheckDone();
    };
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        markDone();
        return;
    }
    if (hasCurrentSchemaShape(path) != SchemaShape::doesNotExist) {
        Log::system().warning("🛡️ [DBReset] Skipping legacy wipe of " + path.string() +
                                  " — it already has (or its shape could not be disproven to have) the current "
                                  "schema; marking the one-time migration done without deleting anything",
                              true);
        markDone();
        return;
    }
    // A legacy file is set aside under a new name rather than deleted, so nothing the user
    // recorded is lost if the shape check was ever wrong. Its write-ahead log and index move
    // with it under the names SQLite derives from the new one ("<aside>-wal"), or the last
    // transactions, still only in the log, would never be read again.
    const std::string asideBase = path.string() + ".legacy-" + std::to_string(std::time(nullptr));
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.string() + suffix;
        std::error_code existsError;
        if (!std::filesystem::exists(file, existsError)) continue;
        const std::string aside = asideBase + suffix;
        std::error_code renameError;
        std::filesystem::rename(file, aside, renameError);
        if (renameError) {
            Log::system().error("❌ [DBReset] Failed to remove " + file + ": " + renameError.message());
        } else {
            Log::system().debug([&] { return "🗑️  [DBReset] Removed " + file + " (kept as " + aside + ")"; });
        }
    }
    markDone();
}

void DatabaseManager::rebuildMeetingFTS(const std::string& meetingId, Connection& db) {
    db.execute(Schema::deleteMeetingFTSRow(), {meetingId});
    db.execute(Schema::rebuildMeetingFTSInsert(), {meetingId});
}

std::pair<std::string, std::string> DatabaseManager::fatalDBInitAlertContent(const std::string& description) {
    const std::string lower = lowercased(description);
    if (contains(lower, "file is not a database") || contains(lower, "malformed")) {
        return {"Quillmere's database is corrupted",
                "The app can't start because the database file is damaged. Click 'Reveal Data Folder' to back up "
                "your data, then remove `quillmere.db*` from that folder. The app will create a fresh database on "
                "next launch."};
    }
    // SQLite words a full disk as "database or disk is full"; match that too.
    if (contains(lower, "no space") || contains(lower, "disk full") || contains(lower, "disk is full")) {
        return {"Quillmere ran out of disk space",
                "The app couldn't open its database because your disk is full. Free up some space and launch again."};
    }
    if (contains(lower, "permission") || contains(lower, "readonly")) {
        return {"Quillmere can't write to its data folder",
                "The app's data folder is read-only or permission-denied. Check that the folder revealed below "
                "belongs to you and is writable (its owner and permissions in your file manager), and that a "
                "sandboxed installation may use it. If you launched the app from a sandboxed shell (an agent "
                "harness), the sandbox refused the write — launch it from your desktop or an unsandboxed terminal "
                "instead."};
    }
    return {"Quillmere could not open its database",
            "An unexpected error prevented the app from starting. Click 'Reveal Data Folder' to inspect or back up "
            "your data. Details: " +
                description};
}

std::string DatabaseManager::headlessFatalReport(const std::string& title, const std::string& message,
                                                 const std::string& fullDescription, const std::string& description) {
    std::string text = "quillmere: fatal: " + title + "\n" + message + "\nError: " + fullDescription;
    const std::string lower = lowercased(description);
    if (contains(lower, "permission") || contains(lower, "readonly")) {
        text += "\nIf this process was launched from a sandboxed shell (an agent harness, `sandbox-exec`), the "
                "sandbox refused the read-write open and SQLite fell back to read-only. Run it from an unsandboxed "
                "shell, or set QUILLMERE_DATA_DIR=<writable dir> to relocate the data directory.";
    }
    return text + "\n";
}

void DatabaseManager::reportFatalOpenFailure(const std::exception& error, const Environment& environment) {
    Log::system().error("❌ Failed to initialize database: " + fullDescription(error));
    const std::string description = localizedDescription(error);
    auto [title, message] = fatalDBInitAlertContent(description);

    const bool mcpServer = std::find(environment.arguments.begin(), environment.arguments.end(), "--mcp-server") !=
                           environment.arguments.end();
    const bool plain = environment.isPlainLaunch && environment.isPlainLaunch(environment.arguments);
    const bool useAlert =
        environment.alert && plain && !environment.isTestHost && !mcpServer && !environment.sandboxActive;
    if (useAlert) {
        if (environment.alert->runCriticalAlert(title, message)) {
            try {
                auto folder = environment.dataDirectory();
                environment.alert->revealInFileViewer(folder);
            } catch (...) {}
        }
    } else {
        const std::string report = headlessFatalReport(title, message, fullDescription(error), description);
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
    }
    if (environment.exit) environment.exit(1);
    std::exit(1);
}

}  // namespace quillmere
