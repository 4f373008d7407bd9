#pragma once

#include "Database/Connection.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillmere {

// A cancellable change observation: dropping the handle (or calling cancel) stops it.
class DatabaseObservation {
public:
    virtual ~DatabaseObservation() = default;
    virtual void cancel() = 0;
};
using ObservationHandle = std::shared_ptr<DatabaseObservation>;

// The connection pool of one database file in write-ahead-log mode: one serialized writer and
// read-only readers, each read running on a consistent snapshot. Writes that commit re-run the
// observations whose queries read a table the write changed.
class DatabasePool {
public:
    struct Configuration {
        double writerBusyTimeoutSeconds = 5.0;
        double readerBusyTimeoutSeconds = 10.0;
        bool foreignKeys = true;
        std::vector<std::string> preparation;  // run on every connection the pool opens
        std::size_t maximumReaderCount = 8;
    };

    static std::unique_ptr<DatabasePool> open(const std::filesystem::path& path, Configuration configuration);
    ~DatabasePool();
    DatabasePool(const DatabasePool&) = delete;
    DatabasePool& operator=(const DatabasePool&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Runs `body` on a reader inside a read transaction: it sees one committed state throughout.
    template <class F>
    auto read(F&& body) -> std::invoke_result_t<F, Connection&> {
        ReaderLease lease(*this);
        return returning(body, [&](const std::function<void(Connection&)>& run) {
            runRead(*lease.connection, [&] { run(*lease.connection); });
        });
    }

    // Runs `body` on the writer inside one transaction: committed when it returns, rolled back
    // when it throws. Writes are serialized with each other; starting a write from inside
    // another on the same thread throws instead of waiting for itself forever.
    template <class F>
    auto write(F&& body) -> std::invoke_result_t<F, Connection&> {
        return returning(body, [&](const std::function<void(Connection&)>& run) { runWrite(true, run); });
    }

    // Runs `body` on the writer with no transaction around it.
    template <class F>
    auto writeWithoutTransaction(F&& body) -> std::invoke_result_t<F, Connection&> {
        return returning(body, [&](const std::function<void(Connection&)>& run) { runWrite(false, run); });
    }

    // Fetches a value now and again after every committed write that changed a table the fetch
    // read. `onChange` runs with the first value before this returns, later on the thread that
    // committed the write (after the writer is released), or, when another thread is already
    // refreshing this observation, on that thread once it has delivered its own value: one
    // thread at a time delivers, in order, and none waits for another. Fetch errors go to
    // `onError`.
    template <class T>
    ObservationHandle observe(std::function<T(Connection&)> fetch, std::function<void(const T&)> onChange,
                              std::function<void(const std::exception&)> onError = {}) {
        auto refresh = [fetch = std::move(fetch), onChange = std::move(onChange)](Connection& c) {
            T value = fetch(c);
            return std::function<void()>([onChange, value = std::move(value)] { onChange(value); });
        };
        return addObservation(std::move(refresh), std::move(onError));
    }

    // Copies the whole database into `destination`, page by page; `progress` gets the pages
    // remaining and the total after each step. A destination locked by another connection for
    // longer than the writer's busy timeout fails the backup (DatabaseError) and frees the writer.
    void backup(Connection& destination, const std::function<void(int remaining, int total)>& progress = {},
                int pagesPerStep = 64);

    // Only test runs close the pool; any use afterwards throws.
    void close();

private:
    DatabasePool() = default;
    // Hands `execute` a closure that runs `body` on the connection it is given, and returns what
    // `body` returned.
    template <class F, class Execute>
    static auto returning(F& body, Execute&& execute) -> std::invoke_result_t<F, Connection&> {
        using R = std::invoke_result_t<F, Connection&>;
        if constexpr (std::is_void_v<R>) {
            execute([&](Connection& c) { body(c); });
        } else {
            std::optional<R> result;
            execute([&](Connection& c) { result.emplace(body(c)); });
            return std::move(*result);
        }
    }
    struct ReaderLease {
        explicit ReaderLease(DatabasePool& pool);
        ~ReaderLease();
        DatabasePool& pool;
        std::unique_ptr<Connection> connection;
    };
    struct Observer;
    friend class PoolObservation;

    std::unique_ptr<Connection> openReader();
    void runRead(Connection& connection, const std::function<void()>& body);
    void runWrite(bool transaction, const std::function<void(Connection&)>& body);
    void notifyObservers(const std::set<std::string>& changedTables);
    ObservationHandle addObservation(std::function<std::function<void()>(Connection&)> refresh,
                                     std::function<void(const std::exception&)> onError);
    void refreshObserver(const std::shared_ptr<Observer>& observer);

    std::filesystem::path path_;
    Configuration configuration_;
    std::mutex writerMutex_;
    std::atomic<std::thread::id> writerThread_{};
    std::unique_ptr<Connection> writer_;
    std::mutex readersMutex_;
    std::condition_variable readersAvailable_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;
    std::size_t openReaders_ = 0;
    bool closed_ = false;
    std::mutex observersMutex_;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace quillmere
