#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// A user-defaults domain kept in one JSON file, shared by every process of the application.
//
// Each change is a read-modify-write of the file under an exclusive lock on a companion
// ".lock" file, written to a temporary name and renamed into place, so two processes never
// lose each other's keys. Reads notice a file replaced by another process (its identity and
// modification time change) and reload it first, so a value written elsewhere is seen by the
// next read.
//
// Values are JSON: booleans, integers, doubles, strings, arrays and objects. Binary data and
// dates, which JSON lacks, are kept as {"$data": "<base64>"} and {"$date": <seconds since 1970>}.
class PreferenceStore {
public:
    using Value = nlohmann::json;
    using Observer = std::function<void(const std::string& key)>;

    // A domain file that could not be read or parsed, moved aside so that no write replaces it.
    struct UnreadableFile {
        std::filesystem::path original;
        std::filesystem::path copy;  // "<file>.unreadable-<date>-<time>"
        std::string reason;
    };
    using UnreadableFileHandler = std::function<void(const UnreadableFile&)>;

    // Opens (and later creates) the domain file; nothing is read until the first access.
    explicit PreferenceStore(std::filesystem::path file);
    ~PreferenceStore();
    PreferenceStore(const PreferenceStore&) = delete;
    PreferenceStore& operator=(const PreferenceStore&) = delete;

    // <config home>/quillmere/<domain>.json
    static std::filesystem::path domainFile(const std::string& domain);

    const std::filesystem::path& file() const;

    // The stored value, or the registered default when nothing is stored.
    std::optional<Value> object(const std::string& key) const;
    bool hasStoredValue(const std::string& key) const;

    // Conversions as the platform's defaults getters make them.
    bool boolForKey(const std::string& key) const;                          // absent: false
    std::int64_t integerForKey(const std::string& key) const;               // absent: 0
    double doubleForKey(const std::string& key) const;                      // absent: 0
    std::optional<std::string> stringForKey(const std::string& key) const;  // strings and numbers
    std::optional<std::string> dataForKey(const std::string& key) const;    // binary data only

    // Each setter returns false when the change could not be written to disk; the value still
    // holds in this process until it ends.
    bool set(const std::string& key, Value value);
    bool setBool(const std::string& key, bool value) { return set(key, Value(value)); }
    bool setInteger(const std::string& key, std::int64_t value) { return set(key, Value(value)); }
    bool setDouble(const std::string& key, double value) { return set(key, Value(value)); }
    bool setString(const std::string& key, const std::string& value) { return set(key, Value(value)); }
    bool setData(const std::string& key, const std::string& bytes);
    bool setDate(const std::string& key, double secondsSince1970);
    bool removeObject(const std::string& key);
    // Several changes in one locked read-modify-write (a null value removes the key).
    bool apply(const std::map<std::string, Value>& changes);

    // Fallbacks for absent keys; kept in memory only, never written.
    void registerDefaults(const std::map<std::string, Value>& defaults);

    // Re-reads the file now; true when it could be read (or does not exist yet). A file that
    // cannot be read is moved aside (see `setUnreadableFileHandler`); this process keeps the
    // values it holds, and the next write starts a new file from them.
    bool synchronize();
    // Re-reads the file only when another process replaced it, telling observers what changed.
    void reloadIfChanged();

    // Hears of each unreadable file moved aside, outside the store's lock: at once for those
    // already moved aside, then as they happen. Until a handler is set they are kept, so that a
    // logger which itself reads this store can be set up first.
    void setUnreadableFileHandler(UnreadableFileHandler handler);

    // Every stored key and value (registered defaults not included).
    std::map<std::string, Value> dictionaryRepresentation() const;

    // Called with the key after a change made here or noticed in the file. The token removes
    // the observer.
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t token);

    // Watches the file (inotify) on a thread of its own, so that observers hear of another
    // process's changes without waiting for the next read here. Idempotent; stopped by the
    // destructor.
    void startWatching();
    void stopWatching();

    // Encoding helpers for the two types JSON lacks.
    static Value dataValue(const std::string& bytes);
    static std::optional<std::string> dataFromValue(const Value& value);
    static Value dateValue(double secondsSince1970);
    static std::optional<double> dateFromValue(const Value& value);
    // The platform's Boolean reading of any value (numbers: non-zero; text: "Y", "T", 1-9 first).
    static bool booleanReading(const Value& value);

private:
    struct State;
    struct Outbox;
    std::unique_ptr<State> state_;
};

}  // namespace quillmere
