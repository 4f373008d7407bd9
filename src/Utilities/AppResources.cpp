#include "Utilities/AppResources.hpp"

#include "Core/AtomicFile.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/DevLogger.hpp"

#include <system_error>

namespace quillmere {

namespace fs = std::filesystem;

namespace AppResourceBundle {

fs::path executablePath() {
    std::error_code ec;
    const fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

std::vector<fs::path> candidateFolders(const fs::path& executable) {
    std::vector<fs::path> out;
    if (executable.empty()) return out;
    const fs::path folder = executable.parent_path();
    out.push_back(folder.parent_path() / "share" / "quillmere");  // installed: <prefix>/bin + <prefix>/share
    fs::path current = folder;
    for (int i = 0; i < 5 && !current.empty(); ++i) {
        out.push_back(current);
        if (current == current.parent_path()) break;
        current = current.parent_path();
    }
    return out;
}

std::optional<fs::path> find(const fs::path& executable) {
    for (const auto& candidate : candidateFolders(executable)) {
        std::error_code ec;
        const fs::path bundle = candidate / folderName;
        if (fs::is_directory(bundle, ec)) return bundle;
    }
    return std::nullopt;
}

const std::optional<fs::path>& bundle() {
    static const std::optional<fs::path> value = find(executablePath());
    return value;
}

}  // namespace AppResourceBundle

namespace AppIconLoader {

std::optional<std::string> loadFromBundle(const std::optional<fs::path>& bundle) {
    if (!bundle) return std::nullopt;
    try {
        auto bytes = readFile(*bundle / "app_icon.png");
        static constexpr char signature[] = "\x89PNG\r\n\x1a\n";
        if (!bytes || bytes->compare(0, 8, signature, 8) != 0) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> loadFromResourceBundle() { return loadFromBundle(AppResourceBundle::bundle()); }

}  // namespace AppIconLoader

namespace LaunchAtLogin {

fs::path autostartEntryPath() { return AppPaths::userConfigHome() / "autostart" / "quillmere.desktop"; }

std::string autostartEntry(const fs::path& executable) {
    // Inside a quoted Exec argument, ", `, $ and \ are escaped with a backslash, and a literal %
    // is doubled so the launcher does not read it as a field code.
    std::string quoted = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The desktop-entry format escapes a backslash once more in string values, and writes line
    // breaks as escapes so a path cannot end the line and start a key of its own.
    std::string exec;
    for (char c : quoted) {
        if (c == '\\') exec += '\\';
        if (c == '\n') {
            exec += "\\n";
        } else if (c == '\r') {
            exec += "\\r";
        } else {
            exec += c;
        }
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmere\n"
           "Exec=" +
           exec +
           "\n"
           "Icon=quillmere\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void applyLaunchAtLoginSetting(bool enabled) {
    try {
        const fs::path entry = autostartEntryPath();
        if (enabled) {
            ensureDirectory(entry.parent_path(), fs::perms::owner_all);
            writeFileAtomically(entry, autostartEntry(AppResourceBundle::executablePath()),
                                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
        } else {
            fs::remove(entry);  // absent already: nothing to do
        }
    } catch (const std::exception& error) {
        Log::app().error(std::string("Failed to ") + (enabled ? "enable" : "disable") +
                         " launch at login: " + error.what());
    }
}

}  // namespace LaunchAtLogin
}  // namespace quillmere
