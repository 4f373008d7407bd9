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
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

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

// The file's keys, or nullopt when it exists but cannot be read or parsed.
std::optional<Value> readDomain(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (text.empty()) return Value::object();
    Value parsed = Value::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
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
    // A change made here that could not be written yet; it goes out with the next write.
    bool unpersisted = false;
    std::map<std::string, Value> registered;
    std::map<std::uint64_t, Observer> observers;
    std::uint64_t nextToken = 1;
    std::mutex watchMutex;
    // Waits on the folder's inotify events until stopFd is written.
    Task<void> watcher;
    FileDescriptor stopFd;

    // Reloads when the file was replaced; returns the keys whose values changed. Lock held.
    std::vector<std::string> refreshLocked(bool force = false) const {
        const FileStamp now = stampOf(file);
        if (loaded && now == stamp && !force) return {};
        std::optional<Value> fresh = now.exists ? readDomain(file) : std::optional<Value>(Value::object());
        if (!fresh) return {};  // unreadable right now: keep what we have
        std::vector<std::string> changed = diff(stored, *fresh);
        const bool firstLoad = !loaded;
        stored = std::move(*fresh);
        stamp = now;
        loaded = true;
        return firstLoad ? std::vector<std::string>{} : changed;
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
};

PreferenceStore::PreferenceStore(fs::path file) : state_(std::make_unique<State>()) {
    state_->file = std::move(file);
    state_->lockFile = state_->file.string() + ".lock";
}

PreferenceStore::~PreferenceStore() { stopWatching(); }

void PreferenceStore::startWatching() {
    std::lock_guard lock(state_->watchMutex);
    if (state_->watcher.valid()) return;
    std::error_code ec;
    fs::create_directories(state_->file.parent_path(), ec);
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

namespace {
void notify(const std::vector<PreferenceStore::Observer>& observers, const std::vector<std::string>& keys) {
    for (const auto& key : keys)
        for (const auto& observer : observers) observer(key);
}
}  // namespace

std::optional<Value> PreferenceStore::object(const std::string& key) const {
    std::vector<std::string> changed;
    std::vector<Observer> observers;
    std::optional<Value> result;
    {
        std::lock_guard lock(state_->mutex);
        changed = state_->refreshLocked();
        if (!changed.empty()) observers = state_->observerList();
        if (auto it = state_->stored.find(key); it != state_->stored.end()) {
            result = *it;
        } else if (auto reg = state_->registered.find(key); reg != state_->registered.end()) {
            result = reg->second;
        }
    }
    notify(observers, changed);
    return result;
}

bool PreferenceStore::hasStoredValue(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    state_->refreshLocked();
    return state_->stored.contains(key);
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
    std::vector<std::string> changed;
    std::vector<Observer> observers;
    bool persisted = false;
    {
        std::lock_guard lock(state_->mutex);
        std::error_code ec;
        fs::create_directories(state_->file.parent_path(), ec);
        // Closing the descriptor, on every way out, also releases the lock.
        const auto lockFd = FileDescriptor::open(state_->lockFile, O_RDWR | O_CREAT, 0600);
        bool locked = lockFd.valid();
        while (locked && ::flock(lockFd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) locked = false;
        }
        // Under the lock the file is the truth: take the other process's latest keys first.
        // Read it whatever its stamp says: a file replaced within one clock tick by one of the
        // same size can land on a recycled inode, and a stale copy written back here would undo
        // the other process's change. Only a change of ours that never reached the file keeps
        // the old rule, so that it is not dropped before it can be written.
        changed = state_->refreshLocked(locked && !state_->unpersisted);
        const Value before = state_->stored;
        for (const auto& [key, value] : changes) {
            if (value.is_null()) {
                state_->stored.erase(key);
            } else {
                state_->stored[key] = value;
            }
        }
        for (const auto& key : State::diff(before, state_->stored)) changed.push_back(key);
        if (locked) {
            persisted = writeAtomically(state_->file, state_->stored.dump());
            if (persisted) state_->stamp = stampOf(state_->file);
        }
        state_->unpersisted = !persisted;
        if (!changed.empty()) observers = state_->observerList();
    }
    notify(observers, changed);
    return persisted;
}

void PreferenceStore::registerDefaults(const std::map<std::string, Value>& defaults) {
    std::lock_guard lock(state_->mutex);
    for (const auto& [key, value] : defaults) state_->registered[key] = value;
}

bool PreferenceStore::synchronize() {
    std::vector<std::string> changed;
    std::vector<Observer> observers;
    bool readable = true;
    {
        std::lock_guard lock(state_->mutex);
        changed = state_->refreshLocked(true);
        readable = !stampOf(state_->file).exists || state_->stamp == stampOf(state_->file);
        if (!changed.empty()) observers = state_->observerList();
    }
    notify(observers, changed);
    return readable;
}

void PreferenceStore::reloadIfChanged() {
    std::vector<std::string> changed;
    std::vector<Observer> observers;
    {
        std::lock_guard lock(state_->mutex);
        changed = state_->refreshLocked();
        if (!changed.empty()) observers = state_->observerList();
    }
    notify(observers, changed);
}

std::map<std::string, Value> PreferenceStore::dictionaryRepresentation() const {
    std::lock_guard lock(state_->mutex);
    state_->refreshLocked();
    std::map<std::string, Value> out;
    for (auto it = state_->stored.begin(); it != state_->stored.end(); ++it) out[it.key()] = it.value();
    return out;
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
