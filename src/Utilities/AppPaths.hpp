#pragma once

#include <filesystem>
#include <optional>

namespace quillmere {

// Where the application keeps its data: $XDG_DATA_HOME/quillmere (normally
// ~/.local/share/quillmere), or the test sandbox's root folder while one is active.
namespace AppPaths {

// Creates the folder when missing and (re)applies mode 0700 on every call. Throws
// std::filesystem::filesystem_error when it cannot be located, created or narrowed.
std::filesystem::path dataDirectory();

// The user's data home (XDG_DATA_HOME or ~/.local/share), the config home and the cache home.
std::filesystem::path userDataHome();
std::filesystem::path userConfigHome();
std::filesystem::path userCacheHome();
// The user's documents folder (xdg-user-dirs' XDG_DOCUMENTS_DIR, else ~/Documents); none
// without a home folder. Not created here.
std::optional<std::filesystem::path> userDocumentsDirectory();

}  // namespace AppPaths
}  // namespace quillmere
