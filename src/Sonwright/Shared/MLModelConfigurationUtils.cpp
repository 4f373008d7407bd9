#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"

#include "Sonwright/Shared/ModelNames.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace sonwright::MLModelConfigurationUtils {

namespace {
std::filesystem::path dataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    return std::filesystem::path(home ? home : "/") / ".local" / "share";
}
}  // namespace

quillmere::runtime::ModelConfiguration defaultConfiguration(quillmere::runtime::ComputeUnits computeUnits) {
    quillmere::runtime::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::filesystem::path defaultModelsDirectory() { return dataHome() / "Sonwright" / "Models"; }

std::filesystem::path defaultModelsDirectory(const Repo& repo) { return defaultModelsDirectory() / repo.folderName(); }

}  // namespace sonwright::MLModelConfigurationUtils
