#include "Sonwright/Convert/NemoCheckpointConverter.hpp"

#include "Sonwright/Convert/NemoConverter.hpp"
#include "Sonwright/Shared/Download/CheckpointSource.hpp"

namespace sonwright::convert {

void registerNemoCheckpointConverter() {
    CheckpointSources::setConverter([](const std::filesystem::path& archive, const std::filesystem::path& folder,
                                       const std::set<std::string>& names, std::stop_token stop) {
        NemoConverter::open(archive).convert(folder, names, std::move(stop));
    });
}

}  // namespace sonwright::convert
