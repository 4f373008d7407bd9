#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere {

/// A failed file operation. what() names the operation, the path and the system's reason.
class FileError : public std::runtime_error {
public:
    enum class Kind { writeFailed, readFailed, createDirectoryFailed };

    FileError(Kind kind, std::filesystem::path path, int errorNumber, const std::string& message);

    Kind kind() const noexcept { return kind_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    /// The errno value behind the failure (0 when none).
    int errorNumber() const noexcept { return errorNumber_; }

private:
    Kind kind_;
    std::filesystem::path path_;
    int errorNumber_;
};

inline constexpr std::filesystem::perms kOwnerReadWrite =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kOwnerAll = std::filesystem::perms::owner_all;

/// Replaces `path` with `bytes` so that readers see either the old file or the whole new one:
/// writes a temporary file in the same folder, syncs it, renames it over the target and syncs the
/// folder. The file gets exactly `mode` (not narrowed by the umask). On any failure the
/// temporary file is removed, the old target is left as it was, and FileError is thrown.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::filesystem::perms mode = kOwnerReadWrite);
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::filesystem::perms mode = kOwnerReadWrite);

/// Receives the next bytes of a file being written.
using FileSink = std::function<void(std::string_view bytes)>;

/// Like writeFileAtomically above, for content too large to hold in memory: `produce` hands the
/// content to the sink piece by piece, and each piece goes to the temporary file at once. An
/// exception from `produce` removes the temporary file, leaves the target as it was and
/// propagates unchanged.
void writeFileAtomically(const std::filesystem::path& path, const std::function<void(const FileSink&)>& produce,
                         std::filesystem::perms mode = kOwnerReadWrite);

/// The whole file, or nullopt when it does not exist. Other failures throw FileError.
std::optional<std::string> readFile(const std::filesystem::path& path);

/// Creates the folder and any missing parents; folders it creates get `mode`. An existing folder
/// is left as it is. Throws FileError when the path exists as something else or cannot be made.
void ensureDirectory(const std::filesystem::path& path, std::filesystem::perms mode = kOwnerAll);

}  // namespace quillmere
