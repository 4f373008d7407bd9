#pragma once

#include <optional>
#include <set>
#include <string>

namespace sonwright {

// One model repository on the model hub and where it lives locally.
struct Repo {
    // The repository's folder inside the models directory; for a variant it already names
    // the variant (a path with "/" in it).
    std::string folderName;
    // Owner and name on the hub.
    std::string remotePath;
    // The folder inside the repository that holds this variant's files.
    std::optional<std::string> subPath;
    // The compiled model folders (".mlmodelc") and plain files this repository needs,
    // relative to its local folder.
    std::set<std::string> requiredModelNames;
};

namespace ModelNames {
// The names, relative to the repository's local folder, that a repository and variant need.
// The variant is already part of `Repo::folderName`, so it selects nothing further here.
std::set<std::string> getRequiredModelNames(const Repo& repo, const std::optional<std::string>& variant);
}  // namespace ModelNames

}  // namespace sonwright
