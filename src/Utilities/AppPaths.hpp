#pragma once

#include <filesystem>
#include <optional>

namespace quillmere {

// Where the application keeps its data: $XDG_DATA_HOME/quillmere (normally
// ~/.local/share/quillmere), or the test sandbox's root folder while one is active.
namespace AppPaths {

// Creates the folder (and any missing parent) with mode 0700 when missing. The application's
// own folder is narrowed to 0700 on every call; a sandbox folder that exists keeps its mode.
// Throws std::filesystem::filesystem_error when it cannot be located or created, or when the
// path names something that is not a folder.
std::filesystem::path dataDirectory();

// The rule above for one folder; `applicationOwned` is false for a folder the user named.
std::filesystem::path prepareDataFolder(const std::filesystem::path& folder, bool applicationOwned);

// The user's data home (XDG_DATA_HOME or ~/.local/share), the config home and the cache home.
std::filesystem::path userDataHome();
std::filesystem::path userConfigHome();
std::filesystem::path userCacheHome();
// The user's documents folder (xdg-user-dirs' XDG_DOCUMENTS_DIR, else ~/Documents); none
// without a home folder. Not created here.
std::optional<std::filesystem::path> userDocumentsDirectory();

}  // namespace AppPaths
}  // namespace quillmere
