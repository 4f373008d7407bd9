#include "Sonwright/Shared/Download/CheckpointSource.hpp"

#include "Sonwright/Shared/ModelNames.hpp"

#include <mutex>

namespace sonwright::CheckpointSources {

namespace {

std::mutex& converterMutex() {
    static std::mutex mutex;
    return mutex;
}

CheckpointConverter& installed() {
    static CheckpointConverter converter;
    return converter;
}

}  // namespace

std::optional<CheckpointSource> source(const Repo& repo) {
    if (repo == Repo::parakeetV3) {
        return CheckpointSource{
            "nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", {ModelNames::ASR::vocabularyFile}};
    }
    if (repo == Repo::parakeetV2) {
        return CheckpointSource{
            "nvidia/parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2.nemo", {ModelNames::ASR::vocabularyFile}};
    }
    return std::nullopt;
}

void setConverter(CheckpointConverter converter) {
    std::lock_guard lock(converterMutex());
    installed() = std::move(converter);
}

CheckpointConverter converter() {
    std::lock_guard lock(converterMutex());
    return installed();
}

}  // namespace sonwright::CheckpointSources
