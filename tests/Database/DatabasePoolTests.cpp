#include "DatabaseTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

struct PoolTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<DatabasePool> pool = openPool(dir / "pool.db");
    void SetUp() override {
        pool->write([](Connection& db) { db.execute("CREATE TABLE a (x INTEGER); CREATE TABLE b (y INTEGER);"); });
    }
    std::int64_t count(const char* table) {
        return pool->read([&](Connection& db) { return *db.fetchInt(std::string("SELECT count(*) FROM ") + table); });
    }
};

TEST_F(PoolTest, OpensInWriteAheadLogModeWithTheConnectionPragmas) {
    pool->read([](Connection& db) {
        EXPECT_EQ(db.fetchText("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(db.fetchInt("PRAGMA cache_size"), -16384);
        EXPECT_EQ(db.fetchInt("PRAGMA journal_size_limit"), 33554432);
        EXPECT_EQ(db.fetchInt("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(db.fetchInt("PRAGMA busy_timeout"), 10000);
    });
    pool->write([](Connection& db) { EXPECT_EQ(db.fetchInt("PRAGMA busy_timeout"), 5000); });
}

TEST_F(PoolTest, WriteCommitsOnReturnAndRollsBackOnThrow) {
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (1)"); });
    EXPECT_THROW(pool->write([](Connection& db) {
        db.execute("INSERT INTO a VALUES (2)");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(count("a"), 1);
    EXPECT_THROW(pool->write([](Connection& db) { db.execute("INSERT INTO missing VALUES (1)"); }), DatabaseError);
}

TEST_F(PoolTest, ReadersAreReadOnly) {
    EXPECT_THROW(pool->read([](Connection& db) { db.execute("INSERT INTO a VALUES (1)"); }), DatabaseError);
}

TEST_F(PoolTest, AReadSeesOneSnapshotWhileTheWriterCommits) {
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (1)"); });
    std::atomic<bool> firstReadDone{false}, writeDone{false};
    std::int64_t before = 0, after = 0;
    std::thread reader([&] {
        pool->read([&](Connection& db) {
            before = *db.fetchInt("SELECT count(*) FROM a");
            firstReadDone = true;
            while (!writeDone) std::this_thread::yield();
            after = *db.fetchInt("SELECT count(*) FROM a");
        });
    });
    while (!firstReadDone) std::this_thread::yield();
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (2)"); });
    writeDone = true;
    reader.join();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(count("a"), 2);
}

TEST_F(PoolTest, ObservationRerunsOnlyWhenAReadTableChanges) {
    std::vector<std::int64_t> seen;
    auto handle = pool->observe<std::int64_t>([](Connection& db) { return *db.fetchInt("SELECT count(*) FROM a"); },
                                              [&](const std::int64_t& v) { seen.push_back(v); });
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (1)"); });
    pool->write([](Connection& db) { db.execute("INSERT INTO b VALUES (1)"); });
    EXPECT_THROW(pool->write([](Connection& db) {
        db.execute("INSERT INTO a VALUES (2)");
        throw std::runtime_error("rolled back");
    }),
                 std::runtime_error);
    pool->writeWithoutTransaction([](Connection& db) { db.execute("DELETE FROM a"); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 0}));

    handle->cancel();
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (3)"); });
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(PoolTest, ObservationSeesChangesMadeByTriggers) {
    pool->write([](Connection& db) {
        db.execute(
            "CREATE TABLE log (n INTEGER); CREATE TRIGGER t AFTER INSERT ON b BEGIN INSERT INTO log VALUES (1); END;");
    });
    std::vector<std::int64_t> seen;
    auto handle = pool->observe<std::int64_t>([](Connection& db) { return *db.fetchInt("SELECT count(*) FROM log"); },
                                              [&](const std::int64_t& v) { seen.push_back(v); });
    pool->write([](Connection& db) { db.execute("INSERT INTO b VALUES (5)"); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1}));
}

TEST_F(PoolTest, ObservationSeesRowsRemovedByACascade) {
    pool->write([](Connection& db) {
        db.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                   "CREATE TABLE child (p INTEGER REFERENCES parent(id) ON DELETE CASCADE);"
                   "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1);");
    });
    std::vector<std::int64_t> seen;
    auto handle = pool->observe<std::int64_t>([](Connection& db) { return *db.fetchInt("SELECT count(*) FROM child"); },
                                              [&](const std::int64_t& v) { seen.push_back(v); });
    pool->write([](Connection& db) { db.execute("DELETE FROM parent WHERE id = 1"); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 0}));
}

// A write that commits while the observer's fetch runs may land after the fetch's snapshot;
// the observer must fetch again rather than keep the older value until some later write.
TEST_F(PoolTest, ObservationDoesNotMissAWriteCommittedDuringItsFetch) {
    std::atomic<bool> inFetch{false}, written{false};
    std::atomic<int> fetches{0};
    std::vector<std::int64_t> seen;
    ObservationHandle handle;
    std::thread observer([&] {
        handle = pool->observe<std::int64_t>(
            [&](Connection& db) {
                const auto value = *db.fetchInt("SELECT count(*) FROM a");
                if (fetches++ == 0) {
                    inFetch = true;
                    while (!written) std::this_thread::yield();
                }
                return value;
            },
            [&](const std::int64_t& v) { seen.push_back(v); });
    });
    while (!inFetch) std::this_thread::yield();
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (1)"); });
    written = true;
    observer.join();
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1}));
    // A write to a table the fetch does not read starts no second fetch.
    pool->write([](Connection& db) { db.execute("INSERT INTO b VALUES (1)"); });
    EXPECT_EQ(fetches.load(), 2);
}

// Two observers whose callbacks write to what the other reads, notified on two threads at once:
// neither may wait for the other's refresh to finish.
TEST_F(PoolTest, ObserversWritingToEachOthersTablesDoNotDeadlock) {
    std::atomic<bool> inA{false}, inB{false};
    std::vector<std::int64_t> seenA, seenB;
    auto handleA =
        pool->observe<std::int64_t>([](Connection& db) { return *db.fetchInt("SELECT count(*) FROM a"); },
                                    [&](const std::int64_t& v) {
                                        seenA.push_back(v);
                                        if (v != 1 || inA.exchange(true)) return;
                                        while (!inB) std::this_thread::yield();
                                        pool->write([](Connection& db) { db.execute("INSERT INTO b VALUES (10)"); });
                                    });
    auto handleB =
        pool->observe<std::int64_t>([](Connection& db) { return *db.fetchInt("SELECT count(*) FROM b"); },
                                    [&](const std::int64_t& v) {
                                        seenB.push_back(v);
                                        if (v != 1 || inB.exchange(true)) return;
                                        while (!inA) std::this_thread::yield();
                                        pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (20)"); });
                                    });
    std::thread first([&] { pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (1)"); }); });
    std::thread second([&] { pool->write([](Connection& db) { db.execute("INSERT INTO b VALUES (2)"); }); });
    first.join();
    second.join();
    EXPECT_EQ(seenA.back(), 2);
    EXPECT_EQ(seenB.back(), 2);
}

TEST_F(PoolTest, BackupCopiesEveryPageAndReportsProgress) {
    pool->write([](Connection& db) {
        db.execute("CREATE TABLE big (t TEXT)");
        for (int i = 0; i < 200; ++i) db.execute("INSERT INTO big VALUES (?)", {std::string(1000, 'x')});
    });
    auto copy = Connection::open(dir / "copy.db", {});
    std::vector<std::pair<int, int>> steps;
    pool->backup(
        *copy, [&](int remaining, int total) { steps.emplace_back(remaining, total); }, 10);
    ASSERT_GT(steps.size(), 1u);
    EXPECT_EQ(steps.back().first, 0);
    EXPECT_EQ(copy->fetchInt("SELECT count(*) FROM big"), 200);
}

TEST_F(PoolTest, ABackupWhoseProgressFailsLeavesTheDestinationUsable) {
    pool->write([](Connection& db) {
        for (int i = 0; i < 50; ++i) db.execute("INSERT INTO a VALUES (?)", {std::int64_t{i}});
    });
    auto copy = Connection::open(dir / "copy.db", {});
    // A write from the progress callback would wait for the writer the backup holds.
    EXPECT_THROW(pool->backup(
                     *copy, [&](int, int) { pool->write([](Connection&) {}); }, 1),
                 DatabaseError);
    EXPECT_THROW(pool->backup(
                     *copy, [](int, int) { throw std::runtime_error("cancelled"); }, 1),
                 std::runtime_error);
    pool->backup(*copy);
    EXPECT_EQ(copy->fetchInt("SELECT count(*) FROM a"), 50);
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (99)"); });
}

TEST_F(PoolTest, ABackupIntoALockedDestinationFailsAndFreesTheWriter) {
    auto configuration = DatabaseManager::poolConfiguration();
    configuration.writerBusyTimeoutSeconds = 0.05;
    auto quick = DatabasePool::open(dir / "quick.db", configuration);
    quick->write([](Connection& db) { db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"); });
    auto copy = Connection::open(dir / "copy.db", {});
    auto holder = Connection::open(dir / "copy.db", {});
    holder->execute("BEGIN EXCLUSIVE");
    EXPECT_THROW(quick->backup(*copy), DatabaseError);
    // The application's other writes go on.
    quick->write([](Connection& db) { db.execute("INSERT INTO t VALUES (2)"); });
    holder->execute("COMMIT");
    quick->backup(*copy);
    EXPECT_EQ(copy->fetchInt("SELECT count(*) FROM t"), 2);
}

TEST_F(PoolTest, AWriteInsideAWriteFailsInsteadOfDeadlocking) {
    EXPECT_THROW(pool->write([&](Connection& db) {
        db.execute("INSERT INTO a VALUES (1)");
        pool->write([](Connection& inner) { inner.execute("INSERT INTO a VALUES (2)"); });
    }),
                 DatabaseError);
    EXPECT_EQ(count("a"), 0);
    // The writer is free again afterwards, also for observers that write when notified.
    std::vector<std::int64_t> seen;
    auto handle =
        pool->observe<std::int64_t>([](Connection& db) { return *db.fetchInt("SELECT count(*) FROM a"); },
                                    [&](const std::int64_t& v) {
                                        seen.push_back(v);
                                        if (v == 1)
                                            pool->write([](Connection& db) { db.execute("INSERT INTO b VALUES (1)"); });
                                    });
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (3)"); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(count("b"), 1);
}

TEST_F(PoolTest, ATransactionLeftOpenWithoutATransactionWrapperIsRolledBack) {
    // Thrown from inside the transaction, and returned from with it still open.
    EXPECT_THROW(pool->writeWithoutTransaction([](Connection& db) {
        db.execute("BEGIN");
        db.execute("INSERT INTO a VALUES (1)");
        throw std::runtime_error("failed halfway");
    }),
                 std::runtime_error);
    EXPECT_THROW(pool->writeWithoutTransaction([](Connection& db) {
        db.execute("BEGIN");
        db.execute("INSERT INTO a VALUES (2)");
    }),
                 DatabaseError);
    EXPECT_EQ(count("a"), 0);
    // The writer is usable again, with and without a transaction.
    pool->write([](Connection& db) { db.execute("INSERT INTO a VALUES (3)"); });
    pool->writeWithoutTransaction([](Connection& db) { db.execute("INSERT INTO a VALUES (4)"); });
    EXPECT_EQ(count("a"), 2);
}

TEST_F(PoolTest, ClosedPoolRefusesWork) {
    pool->close();
    EXPECT_THROW(pool->read([](Connection&) {}), DatabaseError);
    EXPECT_THROW(pool->write([](Connection&) {}), DatabaseError);
}

}  // namespace
