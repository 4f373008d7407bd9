#include "Sonwright/Shared/Download/ModelCache.hpp"

#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace sonwright::ModelCache {

namespace {
const AppLogger& logger() {
    static const auto* value = new AppLogger("DownloadUtils");  // outlives late loggers at exit
    return *value;
}

bool existsNoThrow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

std::vector<std::string> missingModels(const fs::path& at, const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        if (!existsNoThrow(at / name)) missing.push_back(name);
    }
    std::sort(missing.begin(), missing.end());
    return missing;
}

void verifyModelsPresent(const fs::path& at, const std::set<std::string>& models) {
    auto missing = missingModels(at, models);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void validateCompiledModelLayout(const fs::path& at, const std::string& name) {
    std::error_code ec;
    auto status = fs::status(at, ec);
    if (ec || !fs::exists(status)) {
        throw ModelFileError(ModelFileError::Code::fileNoSuchFile, at, "Model file not found: " + name);
    }
    if (!fs::is_directory(status)) {
        throw ModelFileError(ModelFileError::Code::fileReadCorruptFile, at, "Model path is not a directory: " + name);
    }
    const fs::path marker = at / compiledModelMarker;
    if (existsNoThrow(marker)) return;
    logger().error(std::string("Missing ") + compiledModelMarker + " in " + name);
    throw ModelFileError(ModelFileError::Code::fileReadCorruptFile, marker,
                         std::string("Missing ") + compiledModelMarker + " in model: " + name);
}

std::vector<std::string> incompleteFiles(const fs::path& at, const std::set<std::string>& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        const fs::path location = at / name;
        if (endsWith(name, ".mlmodelc")) {
            try {
                validateCompiledModelLayout(location, name);
            } catch (...) {
                incomplete.push_back(name);
                continue;
            }
            std::error_code ec;
            fs::recursive_directory_iterator it(location, ec), end;
            bool hasPartial = false;
            for (; !ec && it != end; it.increment(ec)) {
                if (it->path().extension() == ".partial") {
                    hasPartial = true;
                    break;
                }
            }
            if (hasPartial) incomplete.push_back(name);
        } else if (!existsNoThrow(location)) {
            incomplete.push_back(name);
        }
    }
    std::sort(incomplete.begin(), incomplete.end());
    return incomplete;
}

void createDirectoryRobustly(const fs::path& target) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) return;
    fs::path built = target.is_absolute() ? fs::path("/") : fs::path();
    for (const auto& component : target.relative_path()) {
        if (component.empty()) continue;
        built /= component;
        auto status = fs::symlink_status(built, ec);
        if (ec || !fs::exists(status)) {
            fs::create_directories(target);
            return;
        }
        if (fs::is_directory(fs::status(built, ec))) continue;
        logger().warning("Removing file blocking directory creation: " + built.string());
        fs::remove(built);
        fs::create_directory(built);
    }
}

void purgeCorruptedCache(const fs::path& at) {
    if (!existsNoThrow(at)) return;
    std::error_code ec;
    fs::remove_all(at, ec);
    if (!ec) {
        logger().info("Successfully deleted corrupted cache at " + at.string());
        return;
    }
    if (ec == std::errc::no_such_file_or_directory) return;
    logger().warning("Failed to delete cache: " + ec.message());
    logger().info("Will attempt to overwrite during re-download");
}

std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& at,
                                         const std::optional<std::string>& subPath) {
    std::vector<std::string> entries;
    for (const auto& file : remote) {
        if (file.size <= 0) continue;
        std::string name = file.path;
        if (subPath && name.rfind(*subPath + "/", 0) == 0) name = name.substr(subPath->size() + 1);
        std::error_code ec;
        auto size = fs::file_size(at / name, ec);
        std::int64_t actual = ec ? 0 : static_cast<std::int64_t>(size);
        if (actual < file.size) {
            entries.push_back(name + " (" + std::to_string(actual) + "/" + std::to_string(file.size) + " bytes)");
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace sonwright::ModelCache
