#pragma once

#include "Platform/ModelRuntime/Model.hpp"

#include <filesystem>

namespace sonwright {

class Repo;

namespace MLModelConfigurationUtils {
// The engine's model configuration: the given compute units, low-precision accumulation allowed.
quillmere::runtime::ModelConfiguration defaultConfiguration(quillmere::runtime::ComputeUnits computeUnits);
// The engine's model cache folder (the user's data folder + "Sonwright/Models"), or one
// repository's folder inside it. Nothing is created.
std::filesystem::path defaultModelsDirectory();
std::filesystem::path defaultModelsDirectory(const Repo& repo);
}  // namespace MLModelConfigurationUtils

}  // namespace sonwright
