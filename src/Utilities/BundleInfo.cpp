#include "Utilities/BundleInfo.hpp"

#include "Utilities/AppResources.hpp"

#include <sys/stat.h>

namespace quillmere::BundleInfo {
namespace {

std::optional<std::string> nonEmpty(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::string> shortVersion() {
#ifdef QUILLMERE_VERSION
    return nonEmpty(QUILLMERE_VERSION);
#else
    return std::nullopt;
#endif
}

std::optional<std::string> buildVersion() {
#ifdef QUILLMERE_BUILD_NUMBER
    return nonEmpty(QUILLMERE_BUILD_NUMBER);
#else
    return std::nullopt;
#endif
}

std::optional<double> executableModified() {
    const auto path = AppResourceBundle::executablePath();
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

}  // namespace quillmere::BundleInfo
