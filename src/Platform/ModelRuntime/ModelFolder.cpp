#include "Platform/ModelRuntime/ModelFolder.hpp"

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"

#include <string>
#include <string_view>

namespace quillmere::runtime {

std::filesystem::path modelWeightsPath(const std::filesystem::path& folder) { return folder / kModelWeightsFileName; }

bool modelFolderLooksComplete(const std::filesystem::path& folder) {
    std::error_code error;
    const auto path = modelWeightsPath(folder);
    return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > 0 && !error;
}

std::shared_ptr<const LoadedModel> LoadedModel::load(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        throw RuntimeError(RuntimeError::Kind::ioError, "Model folder not found: " + folder.string());
    }
    try {
        auto model =
            std::make_shared<LoadedModel>(LoadedModel{folder, GgufFile::open(modelWeightsPath(folder)), {}, nullptr});
        model->description = ModelDescription::fromGguf(model->weights);
        model->program = ArchitectureRegistry::shared().build(model->weights, model->description);
        return model;
    } catch (const RuntimeError& error) {
        // Every failure names the folder, so a log line says which model did not load.
        const std::string where = folder.string();
        if (std::string_view(error.what()).find(where) != std::string_view::npos) throw;
        throw RuntimeError(error.kind(), "Model at " + where + ": " + error.what());
    }
}

}  // namespace quillmere::runtime
