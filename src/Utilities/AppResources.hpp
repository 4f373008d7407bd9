#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// The folder of resources that ships with the application, "quillmere_quillmere.bundle":
// in an installation beside the executable's share folder, in a build folder next to the
// executable or a few levels above it.
namespace AppResourceBundle {

inline constexpr const char* folderName = "quillmere_quillmere.bundle";

// Found on first access, then fixed for the process (also when nothing was found).
const std::optional<std::filesystem::path>& bundle();

// The folders searched, nearest first, for an executable at `executable`.
std::vector<std::filesystem::path> candidateFolders(const std::filesystem::path& executable);
std::optional<std::filesystem::path> find(const std::filesystem::path& executable);

// The running executable's own path.
std::filesystem::path executablePath();

}  // namespace AppResourceBundle

// The application's own icon image ("app_icon.png" in the resource bundle). The view layer turns
// the bytes into an image and falls back to the desktop's icon for the application.
namespace AppIconLoader {

// PNG bytes read anew on each call; nullopt when the bundle, the file or a PNG is missing.
std::optional<std::string> loadFromResourceBundle();
std::optional<std::string> loadFromBundle(const std::optional<std::filesystem::path>& bundle);

}  // namespace AppIconLoader

// Starting the application when the user logs in, through an XDG autostart entry.
namespace LaunchAtLogin {

// Writes or removes the entry; a failure is logged, never retried and not reported further.
void applyLaunchAtLoginSetting(bool enabled);

// $XDG_CONFIG_HOME/autostart/quillmere.desktop
std::filesystem::path autostartEntryPath();
// The entry's text for an executable path (quoted as desktop entries require).
std::string autostartEntry(const std::filesystem::path& executable);

}  // namespace LaunchAtLogin
}  // namespace quillmere
