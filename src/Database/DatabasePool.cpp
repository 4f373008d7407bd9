#include "Database/DatabasePool.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace quillmere {

struct DatabasePool::Observer {
    std::function<std::function<void()>(Connection&)> refresh;
    std::function<void(const std::exception&)> onError;
    std::mutex stateMutex;  // guards the fields below
    std::set<std::string> region;
    bool cancelled = false;
    // One thread at a time refreshes an observer, fetch and delivery alike, so values arrive in
    // order. Any other notice that comes meanwhile (from another thread, or from a write the
    // callback makes) is not waited out but left here for that thread, which fetches again
    // when one of the tables is in the region it just read: a write that committed during the
    // fetch may have landed after its snapshot.
    bool refreshing = false;
    std::set<std::string> changedWhileRefreshing;
    bool refreshAgain = false;
};

class PoolObservation : public DatabaseObservation {
public:
    explicit PoolObservation(std::shared_ptr<DatabasePool::Observer> observer) : observer_(std::move(observer)) {}
    ~PoolObservation() override { cancel(); }
    void cancel() override {
        std::lock_guard lock(observer_->stateMutex);
        observer_->cancelled = true;
    }

private:
    std::shared_ptr<DatabasePool::Observer> observer_;
};

namespace {
// Marks the calling thread as the holder of the writer for as long as it lives, so that a
// nested write on that thread can be refused instead of waiting for itself.
class WriterOwnership {
public:
    explicit WriterOwnership(std::atomic<std::thread::id>& owner) : owner_(owner) {
        owner_ = std::this_thread::get_id();
    }
    ~WriterOwnership() { owner_ = std::thread::id(); }
    WriterOwnership(const WriterOwnership&) = delete;
    WriterOwnership& operator=(const WriterOwnership&) = delete;

private:
    std::atomic<std::thread::id>& owner_;
};

DatabaseError closedError() { return DatabaseError(DatabaseError::Kind::other, "The database pool is closed"); }
}  // namespace

std::unique_ptr<DatabasePool> DatabasePool::open(const std::filesystem::path& path, Configuration configuration) {
    std::unique_ptr<DatabasePool> pool(new DatabasePool());
    pool->path_ = path;
    pool->configuration_ = std::move(configuration);
    Connection::Options options;
    options.busyTimeoutSeconds = pool->configuration_.writerBusyTimeoutSeconds;
    options.foreignKeys = pool->configuration_.foreignKeys;
    options.preparation = pool->configuration_.preparation;
    pool->writer_ = Connection::open(path, options);
    auto mode = pool->writer_->fetchText("PRAGMA journal_mode = WAL");
    if (!mode || *mode != "wal") {
        throw DatabaseError(DatabaseError::Kind::other,
                            "could not switch the database to write-ahead-log mode (journal mode " +
                                mode.value_or("unknown") + ")");
    }
    // Readers open read-only; make sure the -shm file exists before the first one comes.
    pool->writer_->execute("PRAGMA schema_version");
    return pool;
}

DatabasePool::~DatabasePool() { close(); }

void DatabasePool::close() {
    {
        std::lock_guard lock(readersMutex_);
        closed_ = true;
        idleReaders_.clear();
    }
    std::lock_guard lock(writerMutex_);
    writer_.reset();
}

std::unique_ptr<Connection> DatabasePool::openReader() {
    Connection::Options options;
    options.readOnly = true;
    options.create = false;
    options.busyTimeoutSeconds = configuration_.readerBusyTimeoutSeconds;
    options.foreignKeys = configuration_.foreignKeys;
    options.preparation = configuration_.preparation;
    return Connection::open(path_, options);
}

DatabasePool::ReaderLease::ReaderLease(DatabasePool& p) : pool(p) {
    std::unique_lock lock(pool.readersMutex_);
    for (;;) {
        if (pool.closed_) throw closedError();
        if (!pool.idleReaders_.empty()) {
            connection = std::move(pool.idleReaders_.back());
            pool.idleReaders_.pop_back();
            return;
        }
        if (pool.openReaders_ < pool.configuration_.maximumReaderCount) {
            ++pool.openReaders_;
            lock.unlock();
            try {
                connection = pool.openReader();
            } catch (...) {
                lock.lock();
                --pool.openReaders_;
                pool.readersAvailable_.notify_one();
                throw;
            }
            return;
        }
        pool.readersAvailable_.wait(lock);
    }
}

DatabasePool::ReaderLease::~ReaderLease() {
    std::lock_guard lock(pool.readersMutex_);
    if (connection && !pool.closed_ && !connection->isInTransaction()) {
        pool.idleReaders_.push_back(std::move(connection));
    } else {
        connection.reset();
        --pool.openReaders_;
    }
    pool.readersAvailable_.notify_one();
}

void DatabasePool::runRead(Connection& connection, const std::function<void()>& body) {
    inTransaction(connection, body, "BEGIN DEFERRED");
}

void DatabasePool::runWrite(bool transaction, const std::function<void(Connection&)>& body) {
    std::set<std::string> changed;
    std::exception_ptr error;
    if (writerThread_.load() == std::this_thread::get_id()) {
        throw DatabaseError(DatabaseError::Kind::other,
                            "A database write was started inside another write on the same thread");
    }
    {
        std::lock_guard lock(writerMutex_);
        if (!writer_) throw closedError();
        WriterOwnership ownership(writerThread_);
        Connection& w = *writer_;
        w.takeWrittenTables();
        w.setTracking(false, true);
        try {
            if (transaction) {
                inTransaction(w, [&] { body(w); });
            } else {
                body(w);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!transaction && w.isInTransaction()) {
            // A transaction the closure began and did not end would hold the writer: every
            // later write would fail to begin its own, and statements run without one would
            // never commit. End it here and report it.
            try {
                w.execute("ROLLBACK");
            } catch (...) {}
            if (!error) {
                error = std::make_exception_ptr(
                    DatabaseError(DatabaseError::Kind::other,
                                  "A transaction was left open at the end of a write; it was rolled back"));
            }
        }
        w.setTracking(false, false);
        changed = w.takeWrittenTables();
        // A rolled-back transaction changed nothing. A failed write without a transaction
        // may have committed what ran before the failure, so observers still look again.
        if (error && transaction) changed.clear();
    }
    if (!changed.empty()) notifyObservers(changed);
    if (error) std::rethrow_exception(error);
}

ObservationHandle DatabasePool::addObservation(std::function<std::function<void()>(Connection&)> refresh,
                                               std::function<void(const std::exception&)> onError) {
    auto observer = std::make_shared<Observer>();
    observer->refresh = std::move(refresh);
    observer->onError = std::move(onError);
    {
        std::lock_guard lock(observersMutex_);
        observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                        [](const std::weak_ptr<Observer>& o) { return o.expired(); }),
                         observers_.end());
        observers_.push_back(observer);
    }
    refreshObserver(observer);
    return std::make_shared<PoolObservation>(observer);
}

void DatabasePool::refreshObserver(const std::shared_ptr<Observer>& observer) {
    {
        std::lock_guard lock(observer->stateMutex);
        if (observer->cancelled) return;
        if (observer->refreshing) {
            observer->refreshAgain = true;
            return;
        }
        observer->refreshing = true;
    }
    for (;;) {
        {
            std::lock_guard lock(observer->stateMutex);
            observer->changedWhileRefreshing.clear();
            observer->refreshAgain = false;
        }
        std::function<void()> deliver;
        try {
            read([&](Connection& c) {
                c.takeReadTables();
                c.setTracking(true, false);
                try {
                    deliver = observer->refresh(c);
                } catch (...) {
                    c.setTracking(false, false);
                    throw;
                }
                c.setTracking(false, false);
                auto region = c.takeReadTables();
                std::lock_guard lock(observer->stateMutex);
                observer->region = std::move(region);
            });
        } catch (const std::exception& e) {
            {
                std::lock_guard lock(observer->stateMutex);
                observer->refreshing = false;
            }
            if (observer->onError) observer->onError(e);
            return;
        }
        if (deliver) deliver();
        std::lock_guard lock(observer->stateMutex);
        const bool again =
            !observer->cancelled &&
            (observer->refreshAgain ||
             std::any_of(observer->changedWhileRefreshing.begin(), observer->changedWhileRefreshing.end(),
                         [&](const std::string& t) { return observer->region.count(t) > 0; }));
        if (!again) {
            observer->refreshing = false;
            return;
        }
    }
}

void DatabasePool::notifyObservers(const std::set<std::string>& changedTables) {
    std::vector<std::shared_ptr<Observer>> due;
    {
        std::lock_guard lock(observersMutex_);
        for (auto& weak : observers_) {
            auto o = weak.lock();
            if (!o) continue;
            std::lock_guard olock(o->stateMutex);
            if (o->cancelled) continue;
            if (o->refreshing) {
                o->changedWhileRefreshing.insert(changedTables.begin(), changedTables.end());
                continue;
            }
            bool touched = std::any_of(changedTables.begin(), changedTables.end(),
                                       [&](const std::string& t) { return o->region.count(t) > 0; });
            if (touched) due.push_back(o);
        }
    }
    for (auto& o : due) refreshObserver(o);
}

void DatabasePool::backup(Connection& destination, const std::function<void(int, int)>& progress, int pagesPerStep) {
    if (writerThread_.load() == std::this_thread::get_id()) {
        throw DatabaseError(DatabaseError::Kind::other, "A backup was started inside a write on the same thread");
    }
    std::lock_guard lock(writerMutex_);
    if (!writer_) throw closedError();
    // The progress callback runs with the writer held: a write from it must fail, not wait.
    WriterOwnership ownership(writerThread_);
    sqlite3_backup* b = sqlite3_backup_init(destination.handle(), "main", writer_->handle(), "main");
    if (!b) throw destination.lastError();
    // A destination that another connection keeps locked gets the writer's own busy timeout
    // in all, counted in the pauses between tries; then the backup fails and the writer,
    // which every other write of the application waits for, is released.
    constexpr int pauseMilliseconds = 10;
    const double busyBudget = configuration_.writerBusyTimeoutSeconds * 1000.0;
    double busyWaited = 0;
    int rc;
    try {
        for (;;) {
            rc = sqlite3_backup_step(b, pagesPerStep);
            if (progress && (rc == SQLITE_OK || rc == SQLITE_DONE)) {
                progress(sqlite3_backup_remaining(b), sqlite3_backup_pagecount(b));
            }
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                if (busyWaited >= busyBudget) break;
                sqlite3_sleep(pauseMilliseconds);
                busyWaited += pauseMilliseconds;
                continue;
            }
            if (rc != SQLITE_OK) break;
            busyWaited = 0;
        }
    } catch (...) {
        // A throwing progress callback ends the copy; release the destination all the same.
        sqlite3_backup_finish(b);
        throw;
    }
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw destination.errorFor(rc);
}

}  // namespace quillmere
