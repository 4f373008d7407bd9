#include "Database/DatabaseMigrator.hpp"
#include "DatabaseTestSupport.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>

using namespace quillmere;
using namespace quillmere::testing;
namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

struct ManagerTest : ::testing::Test {
    TempDir dir;
    fs::path folder = dir / "data";
    DatabaseManager::Environment env = testEnvironment(folder);
    LogCapture log;
};

TEST_F(ManagerTest, FirstLaunchCreatesAMigratedPrivateDatabase) {
    bool marked = false;
    env.markLegacyCheckDone = [&] { marked = true; };
    auto manager = DatabaseManager::open(env);
    const fs::path path = folder / "quillmere.db";
    EXPECT_EQ(manager->dbQueue().path(), path);
    EXPECT_TRUE(marked);
    EXPECT_EQ(manager->dbQueue().read([](Connection& db) { return DatabaseMigrator::appliedIdentifiers(db); }).size(),
              47u);
    for (const auto& f : {path.string(), path.string() + "-wal", path.string() + "-shm"}) {
        ASSERT_TRUE(fs::exists(f)) << f;
        EXPECT_EQ(modeOf(f), 0600u) << f;
    }
    EXPECT_TRUE(log.contains("📦 Database initialized at: " + path.string()));
    EXPECT_TRUE(log.contains("📊 Database schema version: 0"));
    EXPECT_FALSE(log.contains("SCHEMA DIVERGENCE"));
    EXPECT_FALSE(log.contains("Reset "));
}

TEST_F(ManagerTest, ReopeningRecoversMeetingsLeftProcessing) {
    {
        auto manager = DatabaseManager::open(env);
        manager->dbQueue().write([](Connection& db) {
            for (int i = 0; i < 2; ++i) {
                db.execute(
                    "INSERT INTO meetings (id, title, start_time, processing_status) VALUES (?, 't', 1, 'processing')",
                    {uuidString(i)});
            }
        });
    }
    auto manager = DatabaseManager::open(env);
    EXPECT_EQ(manager->dbQueue().read([](Connection& db) {
        return *db.fetchInt("SELECT count(*) FROM meetings WHERE processing_status = 'pending_enrichment'");
    }),
              2);
    EXPECT_TRUE(log.contains("🔄 Reset 2 meeting(s) from 'processing' to 'pending_enrichment' (crash recovery)"));
    EXPECT_EQ(log.matching("🔄 Running database migration v1 (consolidated)...").size(), 1u);  // only the first open
}

TEST_F(ManagerTest, ALegacyDatabaseIsSetAsideNotDeleted) {
    fs::create_directories(folder);
    const fs::path path = folder / "quillmere.db";
    {
        auto legacy = Connection::open(path, {});
        legacy->execute("CREATE TABLE old_meetings (id TEXT); INSERT INTO old_meetings VALUES ('keep me');");
    }
    auto manager = DatabaseManager::open(env);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().rfind("quillmere.db.legacy-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    auto old = Connection::open(aside[0], {});
    EXPECT_EQ(old->fetchText("SELECT id FROM old_meetings"), "keep me");
    EXPECT_FALSE(manager->dbQueue().read([](Connection& db) { return db.tableExists("old_meetings"); }));
}

// A legacy database whose last transactions are still only in its write-ahead log, as a
// process that ended without a checkpoint leaves it.
TEST_F(ManagerTest, ALegacyDatabaseKeepsItsWriteAheadLogWhenSetAside) {
    fs::create_directories(folder);
    const fs::path path = folder / "quillmere.db";
    {
        auto legacy = Connection::open(dir / "live.db", {});
        legacy->execute("PRAGMA journal_mode = WAL");
        legacy->execute("PRAGMA wal_autocheckpoint = 0");
        legacy->execute("CREATE TABLE old_meetings (id TEXT)");
        legacy->execute("INSERT INTO old_meetings VALUES ('only in the log')");
        fs::copy_file(dir / "live.db", path);
        fs::copy_file(dir / "live.db-wal", path.string() + "-wal");
    }
    auto manager = DatabaseManager::open(env);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().rfind("quillmere.db.legacy-", 0) == 0) aside.push_back(e.path());
    }
    std::sort(aside.begin(), aside.end());
    ASSERT_GE(aside.size(), 2u);
    EXPECT_NE(std::find(aside.begin(), aside.end(), aside[0] + "-wal"), aside.end());
    auto old = Connection::open(aside[0], {});
    EXPECT_EQ(old->fetchText("SELECT id FROM old_meetings"), "only in the log");
}

TEST_F(ManagerTest, LegacyCheckKeepsFilesItCannotDisprove) {
    fs::create_directories(folder);
    const fs::path path = folder / "quillmere.db";
    fs::create_directory(path);  // cannot be opened as a database
    bool marked = false;
    env.markLegacyCheckDone = [&] { marked = true; };
    DatabaseManager::wipeLegacyDatabaseIfNeeded(path, env);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(marked);
    auto warnings = log.matching("[DBReset] Could not inspect");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_FALSE(warnings[0].isPublic);
    EXPECT_TRUE(log.contains("🛡️ [DBReset] Skipping legacy wipe of " + path.string()));

    // Once marked, a file is never looked at again.
    fs::remove(path);
    { Connection::open(path, {})->execute("CREATE TABLE x (y)"); }
    env.legacyCheckDone = [] { return true; };
    DatabaseManager::wipeLegacyDatabaseIfNeeded(path, env);
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(ManagerTest, MissingExpectedColumnsAreReportedButTheOpenContinues) {
    {
        auto manager = DatabaseManager::open(env);
        manager->dbQueue().write([](Connection& db) {
            db.execute("ALTER TABLE meetings DROP COLUMN recording_timezone");
            db.execute("DROP TABLE profile_link_declines");
        });
    }
    auto manager = DatabaseManager::open(env);
    EXPECT_EQ(log.matching("❌ SCHEMA DIVERGENCE: meetings.recording_timezone is missing after migration.").size(), 1u);
    EXPECT_EQ(log.matching("❌ SCHEMA DIVERGENCE: table profile_link_declines does not exist after migration.").size(),
              1u);
}

struct ProcessDefaultTest : XdgSandboxTest {};

TEST_F(ProcessDefaultTest, AFreshLaunchCreatesTheDatabaseInTheDataFolder) {
    auto manager = DatabaseManager::open(DatabaseManager::Environment::processDefault());
    const fs::path path = dataHome() / "quillmere" / "quillmere.db";
    EXPECT_EQ(manager->dbQueue().path(), path);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    EXPECT_TRUE(AppDefaults::standard().boolForKey(DatabaseManager::legacyCheckKey));
}

TEST(FailureTexts, ClassifiedInTableOrder) {
    struct Case {
        const char* description;
        const char* title;
    };
    for (const Case& c :
         {Case{"SQLite error 26: file is not a database", "Quillmere's database is corrupted"},
          Case{"database disk image is MALFORMED; permission denied", "Quillmere's database is corrupted"},
          Case{"SQLite error 13: database or disk is full", "Quillmere ran out of disk space"},
          Case{"No space left on device", "Quillmere ran out of disk space"},
          Case{"attempt to write a readonly database", "Quillmere can't write to its data folder"},
          Case{"Permission denied", "Quillmere can't write to its data folder"},
          Case{"Something Odd", "Quillmere could not open its database"}}) {
        EXPECT_EQ(DatabaseManager::fatalDBInitAlertContent(c.description).first, c.title) << c.description;
    }
    EXPECT_EQ(DatabaseManager::fatalDBInitAlertContent("Something Odd").second,
              "An unexpected error prevented the app from starting. Click 'Reveal Data Folder' to inspect or back up "
              "your data. Details: Something Odd");

    auto report = DatabaseManager::headlessFatalReport("T", "M", "full", "readonly database");
    EXPECT_EQ(
        report.rfind("quillmere: fatal: T\nM\nError: full\nIf this process was launched from a sandboxed shell", 0),
        0u);
    EXPECT_EQ(report.back(), '\n');
    EXPECT_EQ(DatabaseManager::headlessFatalReport("T", "M", "full", "other"), "quillmere: fatal: T\nM\nError: full\n");
}

struct FakeAlert : DatabaseFailureAlert {
    bool reveal = false;
    int shown = 0;
    std::vector<fs::path> revealed;
    bool runCriticalAlert(const std::string&, const std::string&) override {
        ++shown;
        return reveal;
    }
    void revealInFileViewer(const fs::path& folder) override { revealed.push_back(folder); }
};
struct Exited {
    int status;
};

TEST_F(ManagerTest, TheAlertIsShownOnlyOnAnOrdinaryLaunch) {
    auto alert = std::make_shared<FakeAlert>();
    alert->reveal = true;
    env.alert = alert;
    env.isTestHost = false;
    env.exit = [](int status) { throw Exited{status}; };
    const std::runtime_error error("boom");

    try {
        DatabaseManager::reportFatalOpenFailure(error, env);
    } catch (const Exited& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(alert->shown, 1);
    EXPECT_EQ(alert->revealed, std::vector<fs::path>{folder});

    // The data folder cannot be made any more: the alert closes and nothing is revealed.
    env.dataDirectory = []() -> fs::path { throw fs::filesystem_error("gone", std::error_code()); };
    EXPECT_THROW(DatabaseManager::reportFatalOpenFailure(error, env), Exited);
    EXPECT_EQ(alert->revealed.size(), 1u);

    for (auto variant : {0, 1, 2, 3}) {
        auto e = env;
        if (variant == 0) e.arguments = {"quillmere", "--mcp-server"};
        if (variant == 1) e.isTestHost = true;
        if (variant == 2) e.sandboxActive = true;
        if (variant == 3) e.isPlainLaunch = [](const std::vector<std::string>&) { return false; };
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(DatabaseManager::reportFatalOpenFailure(error, e), Exited);
        EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("quillmere: fatal: ", 0), 0u) << variant;
    }
    EXPECT_EQ(alert->shown, 2);
}

// The headless failure path, run for real in a child process.
void openOrExit(const fs::path& folder) {
    auto env = testEnvironment(folder);
    env.exit = [](int status) { std::_Exit(status); };
    try {
        DatabaseManager::open(env);
    } catch (const std::exception& e) {
        DatabaseManager::reportFatalOpenFailure(e, env);
    }
    std::_Exit(0);
}

using ManagerDeathTest = ManagerTest;

TEST_F(ManagerDeathTest, ACorruptFileEndsTheProcessWithTheCorruptionReport) {
    fs::create_directories(folder);
    std::ofstream(folder / "quillmere.db") << std::string(8192, 'x');
    EXPECT_EXIT(openOrExit(folder), ::testing::ExitedWithCode(1),
                "quillmere: fatal: Quillmere's database is corrupted\nThe app can't start because the database file is "
                "damaged.*\nError: .*file is not a database");
}

TEST_F(ManagerDeathTest, AReadOnlyFolderEndsTheProcessWithThePermissionReport) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    auto run = [&] {
        // Root ignores file modes; drop to an unprivileged user in the child.
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(3);
        auto env = testEnvironment(folder);
        env.dataDirectory = [this] { return folder; };
        env.exit = [](int status) { std::_Exit(status); };
        try {
            DatabaseManager::open(env);
        } catch (const std::exception& e) {
            DatabaseManager::reportFatalOpenFailure(e, env);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "quillmere: fatal: Quillmere can't write to its data folder\n.*\nError: .*\nIf this process was "
                "launched from a sandboxed shell");
    fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(ManagerDeathTest, ADatabaseFromANewerVersionEndsTheProcessAndIsLeftAsItIs) {
    fs::create_directories(folder);
    const fs::path path = folder / "quillmere.db";
    {
        auto pool = openMigratedPool(path);
        pool->write([](Connection& db) {
            db.execute("INSERT INTO quillmere_migrations VALUES ('v999')");
            db.execute("INSERT INTO meetings (id, title, start_time, processing_status) VALUES (?, 't', 1, "
                       "'processing')",
                       {uuidString(1)});
        });
    }
    const auto bytes = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    EXPECT_EXIT(openOrExit(folder), ::testing::ExitedWithCode(1),
                "quillmere: fatal: Quillmere could not open its database\n.*newer version of Quillmere.*v999");
    EXPECT_EQ(bytes(), before);
    auto check = openPool(path);
    EXPECT_EQ(check->read([](Connection& db) { return db.fetchText("SELECT processing_status FROM meetings"); }),
              "processing");
}

// Mounts a tiny private tmpfs on `folder` in a new mount namespace (needs the privilege to
// do so; the caller skips the test without it).
bool mountTinyFileSystem(const fs::path& folder) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=96k") == 0;
}

bool canMountTinyFileSystem(const fs::path& folder) {
    pid_t child = ::fork();
    if (child == 0) std::_Exit(mountTinyFileSystem(folder) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ManagerDeathTest, AFullDiskEndsTheProcessWithTheDiskSpaceReport) {
    fs::create_directories(folder);
    if (!canMountTinyFileSystem(folder)) GTEST_SKIP() << "no privilege to mount a small file system";
    auto run = [&] {
        if (!mountTinyFileSystem(folder)) std::_Exit(3);
        openOrExit(folder);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "quillmere: fatal: Quillmere ran out of disk space\n");
}

}  // namespace
