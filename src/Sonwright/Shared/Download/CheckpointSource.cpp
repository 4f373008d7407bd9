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
        // The application's own decoder runs the joint without top-K outputs beside the set's;
        // made with the rest, it never costs a second download of the archive.
        return CheckpointSource{"nvidia/parakeet-tdt-0.6b-v3",
                                "parakeet-tdt-0.6b-v3.nemo",
                                {ModelNames::ASR::vocabularyFile, ModelNames::ASR::jointFile}};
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
