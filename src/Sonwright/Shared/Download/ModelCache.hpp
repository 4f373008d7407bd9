#pragma once

#include "Sonwright/Shared/Download/HFTreeLister.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonwright {

// A damaged compiled-model folder, as a file error with the offending path.
class ModelFileError : public std::runtime_error {
public:
    enum class Code { fileNoSuchFile = 4, fileReadCorruptFile = 259 };
    ModelFileError(Code code, std::filesystem::path path, std::string description)
        : std::runtime_error(std::move(description)), code_(code), path_(std::move(path)) {}
    Code code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Code code_;
    std::filesystem::path path_;
};

// Checks and repairs of the local model cache. A compiled model folder is complete when it
// holds its marker file directly inside and no ".partial" file anywhere below it.
namespace ModelCache {

// The file whose presence marks a compiled model folder as whole.
inline constexpr const char* compiledModelMarker = "model.gguf";

std::vector<std::string> missingModels(const std::filesystem::path& at, const std::set<std::string>& models);
void verifyModelsPresent(const std::filesystem::path& at, const std::set<std::string>& models);
std::vector<std::string> incompleteFiles(const std::filesystem::path& at, const std::set<std::string>& requiredFiles);
void validateCompiledModelLayout(const std::filesystem::path& at, const std::string& name);
void createDirectoryRobustly(const std::filesystem::path& at);
void purgeCorruptedCache(const std::filesystem::path& at);
std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& at,
                                         const std::optional<std::string>& subPath);

}  // namespace ModelCache

}  // namespace sonwright
