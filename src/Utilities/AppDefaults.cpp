#include "Utilities/AppDefaults.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/PreferenceKeys.hpp"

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
    standard().registerDefaults({{PreferencesKey::Keys::limitSystemVolumeWhileRecording, true},
                                 {PreferencesKey::Keys::maxSystemVolumePercent, 10}});
}

}  // namespace quillmere::AppDefaults
