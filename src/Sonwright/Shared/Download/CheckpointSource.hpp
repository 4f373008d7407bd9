#pragma once

#include "Sonwright/Shared/Repo.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace sonwright {

// Where this platform gets a model set that its repository offers only compiled for another
// platform's runtime: a public checkpoint archive of the same networks on the same hub, which
// the hub client downloads like any file and then turns into the repository's files.
struct CheckpointSource {
    std::string remotePath;  // the public repository ("nvidia/parakeet-tdt-0.6b-v3")
    std::string fileName;    // the archive at its top ("parakeet-tdt-0.6b-v3.nemo")
    // Files outside the required models that the conversion also makes when they are missing.
    std::set<std::string> companionFiles;
};

// Writes the named files into `folder` from the downloaded archive, each whole or not at all;
// throws when it cannot (a CancellationError when `stop` is requested).
using CheckpointConverter =
    std::function<void(const std::filesystem::path& archive, const std::filesystem::path& folder,
                       const std::set<std::string>& names, std::stop_token stop)>;

namespace CheckpointSources {

// The token-and-duration transducer sets v3 ("nvidia/parakeet-tdt-0.6b-v3", with the
// vocabulary and "JointDecision.mlmodelc" as companions) and v2 ("nvidia/parakeet-tdt-0.6b-v2",
// with the vocabulary); nothing for every other repository, which keeps its own files.
std::optional<CheckpointSource> source(const Repo& repo);

// The conversion lives above the hub, with the networks it writes: the recognizer installs it
// before it downloads or loads a set (replacing an earlier one). Until then a download of a
// checkpoint-sourced repository fails.
void setConverter(CheckpointConverter converter);
CheckpointConverter converter();

}  // namespace CheckpointSources

}  // namespace sonwright
