#include "Utilities/AppDefaults.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogging.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere::AppDefaults {

namespace {
struct Chosen {
    const std::optional<BenchSandbox::Resolution>* sandbox;
    std::string configHome;  // the variables the config folder is found from
    PreferenceStore* store;
};
// Never destroyed: late log calls and static destructors may still read settings.
std::atomic<const Chosen*> latest{nullptr};
std::mutex choosing;

std::string configHomeKey() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    return std::string(xdg ? xdg : "") + '\0' + (home ? home : "");
}
}  // namespace

PreferenceStore& standard() {
    const auto* sandbox = &BenchSandbox::resolution();
    const std::string home = configHomeKey();
    const Chosen* known = latest.load(std::memory_order_acquire);
    if (known != nullptr && known->sandbox == sandbox && known->configHome == home) return *known->store;
    std::lock_guard lock(choosing);
    known = latest.load(std::memory_order_acquire);
    if (known != nullptr && known->sandbox == sandbox && known->configHome == home) return *known->store;
    // Creating it must not log, because the logger reads the diagnostic switch from here.
    const std::string domain =
        *sandbox ? BenchSandbox::defaultsSuiteName((*sandbox)->rootPath) : std::string("app.quillmere");
    auto* fresh = new Chosen{sandbox, home, new PreferenceStore(PreferenceStore::domainFile(domain))};
    latest.store(fresh, std::memory_order_release);
    return *fresh->store;
}

void registerLaunchDefaults() {
    standard().registerDefaults({{PreferencesKey::Keys::limitSystemVolumeWhileRecording, true},
                                 {PreferencesKey::Keys::maxSystemVolumePercent, 10}});
}

void reportUnreadableFiles() {
    (void)DiagnosticLogging::isEnabled();  // the logger's switches are read before the handler exists
    standard().setUnreadableFileHandler([](const PreferenceStore::UnreadableFile& file) {
        Log::app().error("Settings file " + file.original.string() + " could not be read (" + file.reason +
                         "); kept as " + file.copy.string() + ", starting from the defaults");
    });
}

}  // namespace quillmere::AppDefaults
