#include "Utilities/AppPaths.hpp"

#include "Core/AtomicFile.hpp"
#include "Utilities/BenchSandbox.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace quillmere::AppPaths {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    throw fs::filesystem_error("cannot locate the home folder",
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

// An XDG variable counts only when it holds an absolute path.
fs::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    return homeFolder() / fallbackBelowHome;
}

}  // namespace

fs::path userDataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
fs::path userConfigHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
fs::path userCacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> userDocumentsDirectory() {
    fs::path home;
    try {
        home = homeFolder();
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    // xdg-user-dirs keeps it as XDG_DOCUMENTS_DIR="$HOME/..." or an absolute path.
    std::ifstream dirs(userConfigHome() / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
    while (std::getline(dirs, line)) {
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME/")) return home / value.substr(6);
        if (value.starts_with("/")) return fs::path(value);
    }
    return home / "Documents";
}

fs::path prepareDataFolder(const fs::path& folder, bool applicationOwned) {
    struct stat before {};
    const bool existed = ::stat(folder.c_str(), &before) == 0;
    if (existed && !S_ISDIR(before.st_mode)) {
        throw fs::filesystem_error("the data folder is not a folder", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    try {
        // Folders made here (the data folder and any missing parent) are private from the start.
        ensureDirectory(folder, kOwnerAll);
    } catch (const FileError& error) {
        throw fs::filesystem_error(error.what(), folder, std::error_code(error.errorNumber(), std::generic_category()));
    }
    // The application's own folder is kept private. A folder the user pointed at, which may be
    // shared (a sticky, world-writable one), keeps the mode its owner gave it.
    if (applicationOwned && existed) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

fs::path dataDirectory() {
    if (const auto& sandbox = BenchSandbox::resolution()) return prepareDataFolder(sandbox->rootPath, false);
    return prepareDataFolder(userDataHome() / "quillmere", true);
}

}  // namespace quillmere::AppPaths
