#pragma once

#include <filesystem>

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

}  // namespace AppPaths
}  // namespace quillmere
