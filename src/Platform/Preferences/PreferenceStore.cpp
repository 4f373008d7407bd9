#include "Platform/Preferences/PreferenceStore.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/Base64.hpp"
#include "Core/FileDescriptor.hpp"
#include "Core/Task.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

namespace quillmere {

namespace fs = std::filesystem;
using Value = PreferenceStore::Value;

namespace {

struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanos = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The file's keys; nullopt with `reason` set when it exists but cannot be read or parsed.
std::optional<Value> readDomain(const fs::path& path, std::string& reason) {
    std::optional<std::string> text;
    try {
        text = readFile(path);
    } catch (const std::exception& e) {
        reason = e.what();
        return std::nullopt;
    }
    if (!text || text->empty()) return Value::object();
    Value parsed = Value::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
        reason = "the file is not valid JSON";
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        reason = "the file does not hold a JSON object";
        return std::nullopt;
    }
    return parsed;
}

// "<name>.unreadable-YYYYMMDD-HHMMSS" beside the file, with a counter when that is taken.
fs::path setAsideName(const fs::path& file) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = file.string() + ".unreadable-" + stamp;
    fs::path candidate = base;
    for (int n = 2; ::access(candidate.c_str(), F_OK) == 0; ++n) candidate = base + "-" + std::to_string(n);
    return candidate;
}

// The settings folder and any missing parent, created private (they are never narrowed when
// they exist); a failure shows when the write fails.
void makePrivateFolder(const fs::path& folder) {
    try {
        ensureDirectory(folder, kOwnerAll);
    } catch (const FileError&) {}
}

// Takes the domain's cross-process lock; -1 when it cannot be had. Closing the descriptor
// releases it.
FileDescriptor lockDomain(const fs::path& lockFile) {
    auto fd = FileDescriptor::open(lockFile, O_RDWR | O_CREAT, 0600);
    if (!fd) return fd;
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return {};
    }
    return fd;
}

// Removes temporaries an interrupted write of this domain left behind. Only called under the
// domain's lock, when no write of ours can be in flight.
void sweepStaleTemporaries(const fs::path& file) {
    const std::string prefix = "." + file.filename().string().substr(0, 200) + ".tmp-";
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Temporary name in the same folder, synced, then renamed over the target.
bool writeAtomically(const fs::path& path, const std::string& bytes) {
    try {
        writeFileAtomically(path, std::string_view(bytes), kOwnerReadWrite);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

fs::path configHome() {
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') return value;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".config";
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return fs::path(pw->pw_dir) / ".config";
    return fs::path("/tmp");
}

// Leading white space, an optional sign, then digits: the platform's lenient number reading.
std::int64_t leadingInteger(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    errno = 0;
    const long long value = std::strtoll(p, nullptr, 10);
    return errno == ERANGE ? (value < 0 ? INT64_MIN : INT64_MAX) : value;
}

double leadingDouble(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return std::strtod(p, nullptr);
}

std::string numberText(const Value& value) {
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
        return std::to_string(static_cast<std::int64_t>(d));
    std::ostringstream out;
    out.precision(17);
    out << d;
    return out.str();
}

}  // namespace

struct PreferenceStore::State {
    fs::path file;
    fs::path lockFile;
    mutable std::mutex mutex;
    mutable Value stored = Value::object();
    mutable FileStamp stamp;
    mutable bool loaded = false;
    // Changes made here that could not be written yet (a null value is a removal). They stay
    // on top of whatever another process writes meanwhile and go out with the next write.
    std::map<std::string, Value> pending;
    // Unreadable files moved aside and not yet handed to the handler.
    mutable std::vector<UnreadableFile> setAside;
    UnreadableFileHandler unreadableHandler;
    bool sweptTemporaries = false;
    std::map<std::string, Value> registered;
    std::map<std::uint64_t, Observer> observers;
    std::uint64_t nextToken = 1;
    std::mutex watchMutex;
    // Waits on the folder's inotify events until stopFd is written.
    Task<void> watcher;
    FileDescriptor stopFd;

    // Reloads when the file was replaced; returns the keys whose values changed and sets
    // `readable` to false when the file could not be read (it is then moved aside). Mutex held;
    // `domainLocked` says whether the caller also holds the cross-process lock.
    std::vector<std::string> refreshLocked(bool force, bool domainLocked, bool* readable = nullptr) const {
        if (readable != nullptr) *readable = true;
        const FileStamp now = stampOf(file);
        if (loaded && now == stamp && !force) return {};
        std::string reason;
        std::optional<Value> fresh = now.exists ? readDomain(file, reason) : std::optional<Value>(Value::object());
        if (!fresh) {
            if (readable != nullptr) *readable = false;
            // Keep what this process holds (the defaults on a first read) and move the file
            // out of the way, so that the next write neither reads it again nor replaces it.
            setAsideLocked(domainLocked);
            return {};
        }
        for (const auto& [key, value] : pending) {
            if (value.is_null()) {
                fresh->erase(key);
            } else {
                (*fresh)[key] = value;
            }
        }
        std::vector<std::string> changed = diff(stored, *fresh);
        const bool firstLoad = !loaded;
        stored = std::move(*fresh);
        stamp = now;
        loaded = true;
        return firstLoad ? std::vector<std::string>{} : changed;
    }

    void setAsideLocked(bool domainLocked) const {
        // Closing the descriptor releases the lock, on every way out.
        const FileDescriptor lockFd = domainLocked ? FileDescriptor() : lockDomain(lockFile);
        if (!domainLocked && !lockFd) return;
        // Under the lock, look again: another process may have set it aside already.
        std::string reason;
        if (stampOf(file).exists && !readDomain(file, reason)) {
            const fs::path copy = setAsideName(file);
            if (::rename(file.c_str(), copy.c_str()) == 0) {
                setAside.push_back(UnreadableFile{file, copy, reason});
                stamp = {};
                // The last good values this process read go back at once, so that neither
                // process starts over from the defaults; on a first read there are none.
                if (loaded && !stored.empty() && writeAtomically(file, stored.dump())) stamp = stampOf(file);
                loaded = true;
            }
        }
    }

    static std::vector<std::string> diff(const Value& before, const Value& after) {
        std::vector<std::string> keys;
        for (auto it = before.begin(); it != before.end(); ++it) {
            auto other = after.find(it.key());
            if (other == after.end() || *other != it.value()) keys.push_back(it.key());
        }
        for (auto it = after.begin(); it != after.end(); ++it) {
            if (!before.contains(it.key())) keys.push_back(it.key());
        }
        return keys;
    }

    std::vector<Observer> observerList() const {
        std::vector<Observer> list;
        for (const auto& [token, observer] : observers) list.push_back(observer);
        return list;
    }

    // What the handler should hear now; empty while no handler is set.
    std::vector<UnreadableFile> takeSetAside() const {
        if (!unreadableHandler) return {};
        return std::exchange(setAside, {});
    }
};

PreferenceStore::PreferenceStore(fs::path file) : state_(std::make_unique<State>()) {
    state_->file = std::move(file);
    state_->lockFile = state_->file.string() + ".lock";
}

PreferenceStore::~PreferenceStore() { stopWatching(); }

void PreferenceStore::startWatching() {
    std::lock_guard lock(state_->watchMutex);
    if (state_->watcher.valid()) return;
    makePrivateFolder(state_->file.parent_path());
    FileDescriptor inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify) return;
    // The folder, not the file: every write replaces the file by renaming a new one over it.
    if (inotify_add_watch(inotify.get(), state_->file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) <
        0) {
        return;
    }
    state_->stopFd.reset(eventfd(0, EFD_CLOEXEC));
    const std::string name = state_->file.filename().string();
    state_->watcher = Task<void>::run([this, inotify = std::move(inotify), stopFd = state_->stopFd.get(), name] {
        const int inotifyFd = inotify.get();
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            bool ours = false;
            for (;;) {
                const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
                if (n <= 0) break;
                for (char* p = buffer; p < buffer + n;) {
                    auto* event = reinterpret_cast<inotify_event*>(p);
                    if (event->len > 0 && name == event->name) ours = true;
                    p += sizeof(inotify_event) + event->len;
                }
            }
            // Reloading notices nothing when the change was our own write.
            if (ours) reloadIfChanged();
        }
    });
}

void PreferenceStore::stopWatching() {
    std::lock_guard lock(state_->watchMutex);
    if (!state_->watcher.valid()) return;
    const std::uint64_t one = 1;
    (void)state_->stopFd.writeAll(&one, sizeof one);
    state_->watcher.wait();
    state_->watcher = {};
    state_->stopFd.reset();
}

fs::path PreferenceStore::domainFile(const std::string& domain) {
    return configHome() / "quillmere" / (domain + ".json");
}

const fs::path& PreferenceStore::file() const { return state_->file; }

// What a call found while the mutex was held, told once the mutex is released (observers and
// the handler may read the store again).
struct PreferenceStore::Outbox {
    std::vector<std::string> changed;
    std::vector<Observer> observers;
    std::vector<UnreadableFile> setAside;
    UnreadableFileHandler handler;

    void collect(const State& state) {
        if (!changed.empty()) observers = state.observerList();
        setAside = state.takeSetAside();
        if (!setAside.empty()) handler = state.unreadableHandler;
    }
    void send() const {
        for (const auto& file : setAside) handler(file);
        for (const auto& key : changed)
            for (const auto& observer : observers) observer(key);
    }
};

std::optional<Value> PreferenceStore::object(const std::string& key) const {
    Outbox outbox;
    std::optional<Value> result;
    {
        std::lock_guard lock(state_->mutex);
        outbox.changed = state_->refreshLocked(false, false);
        outbox.collect(*state_);
        if (auto it = state_->stored.find(key); it != state_->stored.end()) {
            result = *it;
        } else if (auto reg = state_->registered.find(key); reg != state_->registered.end()) {
            result = reg->second;
        }
    }
    outbox.send();
    return result;
}

bool PreferenceStore::hasStoredValue(const std::string& key) const {
    Outbox outbox;
    bool stored = false;
    {
        std::lock_guard lock(state_->mutex);
        outbox.changed = state_->refreshLocked(false, false);
        outbox.collect(*state_);
        stored = state_->stored.contains(key);
    }
    outbox.send();
    return stored;
}

bool PreferenceStore::booleanReading(const Value& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        while (i < text.size() && text[i] == '0') ++i;
        if (i >= text.size()) return false;
        const char c = text[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

bool PreferenceStore::boolForKey(const std::string& key) const {
    const auto value = object(key);
    return value ? booleanReading(*value) : false;
}

std::int64_t PreferenceStore::integerForKey(const std::string& key) const {
    const auto value = object(key);
    if (!value) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number()) {
        const double d = value->get<double>();
        if (!std::isfinite(d)) return 0;
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<std::int64_t>(d);
    }
    if (value->is_string()) return leadingInteger(value->get<std::string>());
    return 0;
}

double PreferenceStore::doubleForKey(const std::string& key) const {
    const auto value = object(key);
    if (!value) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return leadingDouble(value->get<std::string>());
    return 0;
}

std::optional<std::string> PreferenceStore::stringForKey(const std::string& key) const {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_boolean()) return std::string(value->get<bool>() ? "1" : "0");
    if (value->is_number()) return numberText(*value);
    return std::nullopt;
}

std::optional<std::string> PreferenceStore::dataForKey(const std::string& key) const {
    const auto value = object(key);
    return value ? dataFromValue(*value) : std::nullopt;
}

bool PreferenceStore::set(const std::string& key, Value value) { return apply({{key, std::move(value)}}); }

bool PreferenceStore::setData(const std::string& key, const std::string& bytes) { return set(key, dataValue(bytes)); }

bool PreferenceStore::setDate(const std::string& key, double secondsSince1970) {
    return set(key, dateValue(secondsSince1970));
}

bool PreferenceStore::removeObject(const std::string& key) { return apply({{key, Value()}}); }

bool PreferenceStore::apply(const std::map<std::string, Value>& changes) {
    Outbox outbox;
    bool persisted = false;
    {
        std::lock_guard lock(state_->mutex);
        makePrivateFolder(state_->file.parent_path());
        // Closing the descriptor releases the lock, on every way out.
        FileDescriptor lockFd = lockDomain(state_->lockFile);
        const bool locked = lockFd.valid();
        if (locked && !state_->sweptTemporaries) {
            sweepStaleTemporaries(state_->file);
            state_->sweptTemporaries = true;
        }
        // Under the lock the file is the truth: take the other process's latest keys first.
        // Read it whatever its stamp says: a file replaced within one clock tick by one of the
        // same size can land on a recycled inode, and a stale copy written back here would undo
        // the other process's change. Changes of ours that never reached the file stay on top.
        outbox.changed = state_->refreshLocked(locked, locked);
        const Value before = state_->stored;
        for (const auto& [key, value] : changes) {
            if (value.is_null()) {
                state_->stored.erase(key);
            } else {
                state_->stored[key] = value;
            }
            state_->pending[key] = value;
        }
        for (const auto& key : State::diff(before, state_->stored)) outbox.changed.push_back(key);
        if (locked) {
            persisted = writeAtomically(state_->file, state_->stored.dump());
            if (persisted) {
                state_->stamp = stampOf(state_->file);
                state_->pending.clear();
            }
            lockFd.reset();  // releases the lock
        }
        outbox.collect(*state_);
    }
    outbox.send();
    return persisted;
}

void PreferenceStore::registerDefaults(const std::map<std::string, Value>& defaults) {
    std::lock_guard lock(state_->mutex);
    for (const auto& [key, value] : defaults) state_->registered[key] = value;
}

bool PreferenceStore::synchronize() {
    Outbox outbox;
    bool readable = true;
    {
        std::lock_guard lock(state_->mutex);
        outbox.changed = state_->refreshLocked(true, false, &readable);
        outbox.collect(*state_);
    }
    outbox.send();
    return readable;
}

void PreferenceStore::reloadIfChanged() {
    Outbox outbox;
    {
        std::lock_guard lock(state_->mutex);
        outbox.changed = state_->refreshLocked(false, false);
        outbox.collect(*state_);
    }
    outbox.send();
}

std::map<std::string, Value> PreferenceStore::dictionaryRepresentation() const {
    Outbox outbox;
    std::map<std::string, Value> out;
    {
        std::lock_guard lock(state_->mutex);
        outbox.changed = state_->refreshLocked(false, false);
        outbox.collect(*state_);
        for (auto it = state_->stored.begin(); it != state_->stored.end(); ++it) out[it.key()] = it.value();
    }
    outbox.send();
    return out;
}

void PreferenceStore::setUnreadableFileHandler(UnreadableFileHandler handler) {
    Outbox outbox;
    {
        std::lock_guard lock(state_->mutex);
        state_->unreadableHandler = std::move(handler);
        outbox.collect(*state_);
    }
    outbox.send();
}

std::uint64_t PreferenceStore::addObserver(Observer observer) {
    std::lock_guard lock(state_->mutex);
    const auto token = state_->nextToken++;
    state_->observers[token] = std::move(observer);
    return token;
}

void PreferenceStore::removeObserver(std::uint64_t token) {
    std::lock_guard lock(state_->mutex);
    state_->observers.erase(token);
}

Value PreferenceStore::dataValue(const std::string& bytes) {
    return Value{{"$data", Base64::encode(std::string_view(bytes))}};
}

std::optional<std::string> PreferenceStore::dataFromValue(const Value& value) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto it = value.find("$data");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return Base64::decodeToString(it->get<std::string>());
}

Value PreferenceStore::dateValue(double secondsSince1970) { return Value{{"$date", secondsSince1970}}; }

std::optional<double> PreferenceStore::dateFromValue(const Value& value) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    auto it = value.find("$date");
    if (it == value.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace quillmere
