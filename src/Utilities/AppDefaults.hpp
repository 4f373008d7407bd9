#pragma once

namespace quillmere {

class PreferenceStore;

// The one user-defaults store of the process: the test sandbox's own suite while a sandbox is
// active, the application's domain otherwise. Chosen on first use and fixed for the process;
// chosen again only when the sandbox or the config home changes, which only tests do (between
// cases of one process). A store handed out stays valid for the life of the process.
namespace AppDefaults {

PreferenceStore& standard();

// Registers the only two defaults the application registers at launch.
void registerLaunchDefaults();

// From now on, logs as an error each settings file that could not be read and was moved aside
// (those found before this call included). Called once the logger is set up, since the
// logger's own switches are read from this store.
void reportUnreadableFiles();

}  // namespace AppDefaults
}  // namespace quillmere
