#include "Utilities/AppDefaults.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogging.hpp"

namespace quillmere::AppDefaults {

PreferenceStore& standard() {
    // Never destroyed: late log calls and static destructors may still read settings. Creating
    // it must not log, because the logger reads the diagnostic switch from here.
    static PreferenceStore* const store = [] {
        const auto& sandbox = BenchSandbox::resolution();
        const std::string domain =
            sandbox ? BenchSandbox::defaultsSuiteName(sandbox->rootPath) : std::string("app.quillmere");
        return new PreferenceStore(PreferenceStore::domainFile(domain));
    }();
    return *store;
}

void registerLaunchDefaults() {
    standard().registerDefaults({{"limitSystemVolumeWhileRecording", true}, {"maxSystemVolumePercent", 10}});
}

void reportUnreadableFiles() {
    (void)DiagnosticLogging::isEnabled();  // the logger's switches are read before the handler exists
    standard().setUnreadableFileHandler([](const PreferenceStore::UnreadableFile& file) {
        Log::app().error("Settings file " + file.original.string() + " could not be read (" + file.reason +
                         "); kept as " + file.copy.string() + ", starting from the defaults");
    });
}

}  // namespace quillmere::AppDefaults
