#pragma once

#include <filesystem>
#include <optional>

namespace quillmere {

// The application's own temporary folder, "quillmere-<uid>" in the system's temporary folder,
// created 0700 for this user. The shared temporary folder is not ours to sweep; this one is.
namespace PrivateTempDirectory {

// Creates the folder when missing. Empty when it cannot be created, or when what is there is
// not a real folder owned by this user and closed to others (a planted link or a foreign
// folder is never used).
std::optional<std::filesystem::path> path();

// The same rule under a given parent folder, for tests.
std::optional<std::filesystem::path> pathUnder(const std::filesystem::path& parent);

}  // namespace PrivateTempDirectory
}  // namespace quillmere
