#pragma once

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Program.hpp"

#include <filesystem>
#include <memory>

namespace quillmere::runtime {

// A compiled-model folder ("*.mlmodelc") holds one file, "model.gguf": the weights, the
// architecture name and the description of every feature. The file doubles as the marker that
// tells a cache the folder is complete.
inline constexpr const char* kModelWeightsFileName = "model.gguf";

std::filesystem::path modelWeightsPath(const std::filesystem::path& folder);
// Whether the folder holds a non-empty regular model.gguf (nothing is parsed).
bool modelFolderLooksComplete(const std::filesystem::path& folder);

// A model folder opened, checked and built into its program: what both interfaces run.
struct LoadedModel {
    std::filesystem::path folder;
    GgufFile weights;
    ModelDescription description;
    std::shared_ptr<const Program> program;

    // RuntimeError(ioError) for a missing folder or file, malformedFile for a bad file or
    // description, unknownArchitecture, missingTensor or featureMismatch from the build.
    static std::shared_ptr<const LoadedModel> load(const std::filesystem::path& folder);
};

}  // namespace quillmere::runtime
