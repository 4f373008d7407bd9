#pragma once

#include "Platform/ModelRuntime/Model.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace sonwright {

// The loaded model set of the offline diarizer. Copies share the model objects.
struct OfflineDiarizerModels {
    std::shared_ptr<quillmere::runtime::Model> segmentationModel;
    std::shared_ptr<quillmere::runtime::Model> fbankModel;
    std::shared_ptr<quillmere::runtime::Model> embeddingModel;
    std::shared_ptr<quillmere::runtime::Model> pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;  // seconds

    // Loads the set from the models folder, downloading what is missing; each call returns newly
    // loaded model objects. No configuration: the engine's default compute units.
    static OfflineDiarizerModels load(const std::filesystem::path& from,
                                      const std::optional<quillmere::runtime::ModelConfiguration>& configuration,
                                      std::stop_token stop = {});
};

}  // namespace sonwright
