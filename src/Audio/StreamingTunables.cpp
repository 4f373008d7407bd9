#include "Audio/StreamingTunables.hpp"

#include "Audio/StreamingTunableRules.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmere {
namespace {

std::mutex snapshotMutex;
std::atomic<const StreamingTunables*> snapshot{nullptr};

// Every snapshot ever published stays alive: a caller may still hold a reference into an older one
// (only tests publish more than one).
std::vector<std::unique_ptr<const StreamingTunables>>& published() {
    static std::vector<std::unique_ptr<const StreamingTunables>> all;
    return all;
}

const StreamingTunables* publish(StreamingTunables tunables) {
    auto owned = std::make_unique<const StreamingTunables>(std::move(tunables));
    const StreamingTunables* pointer = owned.get();
    published().push_back(std::move(owned));
    snapshot.store(pointer, std::memory_order_release);
    return pointer;
}

std::optional<std::string> liveValue(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

StreamingTunables StreamingTunables::fromEnvironment(const EnvironmentSnapshot& environment) {
    StreamingTunables tunables;
    // Rows in table order: the stride is read before the rows derived from it.
#define QUILLMERE_TUNABLE_READ(owner, name, type, rule, variable, value, low, high)                                    \
    tunables.name = StreamingTunableRules::rule(environment.find(variable), value, low, high, tunables);
#define QUILLMERE_CONSTANT_FIXED(...)
#define QUILLMERE_CONSTANT_ONCE QUILLMERE_TUNABLE_READ
#define QUILLMERE_CONSTANT_EVERY QUILLMERE_TUNABLE_READ
#define QUILLMERE_SETTING_FIXED(...)
#define QUILLMERE_SETTING_ONCE QUILLMERE_TUNABLE_READ
#define QUILLMERE_SETTING_EVERY QUILLMERE_TUNABLE_READ
#include "Audio/StreamingAsrTunableRows.inc"
#include "Audio/StreamingTunableRowsEnd.inc"
#undef QUILLMERE_TUNABLE_READ
    return tunables;
}

const StreamingTunables& StreamingTunables::current() {
    if (const auto* ready = snapshot.load(std::memory_order_acquire)) return *ready;
    std::lock_guard lock(snapshotMutex);
    if (const auto* ready = snapshot.load(std::memory_order_acquire)) return *ready;
    return *publish(fromEnvironment(EnvironmentSnapshot::ofProcess()));
}

void StreamingTunables::reloadFromEnvironment() {
    std::lock_guard lock(snapshotMutex);
    publish(fromEnvironment(EnvironmentSnapshot::ofProcess()));
}

// The rows read on every access.
#define QUILLMERE_TUNABLE_NOW(owner, name, type, rule, variable, value, low, high)                                     \
    type StreamingTunables::name##Now() {                                                                              \
        const auto raw = liveValue(variable);                                                                          \
        return StreamingTunableRules::rule(raw ? &*raw : nullptr, value, low, high, current());                        \
    }
#define QUILLMERE_CONSTANT_FIXED(...)
#define QUILLMERE_CONSTANT_ONCE(...)
#define QUILLMERE_CONSTANT_EVERY QUILLMERE_TUNABLE_NOW
#define QUILLMERE_SETTING_FIXED(...)
#define QUILLMERE_SETTING_ONCE(...)
#define QUILLMERE_SETTING_EVERY QUILLMERE_TUNABLE_NOW
#include "Audio/StreamingAsrTunableRows.inc"
#include "Audio/StreamingTunableRowsEnd.inc"
#undef QUILLMERE_TUNABLE_NOW

}  // namespace quillmere
