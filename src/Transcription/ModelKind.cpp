#include "Transcription/ModelKind.hpp"

#include "Audio/LocalVQEModelLoader.hpp"
#include "Transcription/ModelsManager.hpp"

namespace quillmere {

std::string ModelKind::rawValue() const {
    switch (value_) {
    case Value::asr:
        return "asr";
    case Value::diarizer:
        return "diarizer";
    case Value::echoCancellation:
        return "echoCancellation";
    }
    return "asr";
}

std::optional<ModelKind> ModelKind::fromRawValue(std::string_view rawValue) {
    for (const auto kind : allCases()) {
        if (kind.rawValue() == rawValue) return kind;
    }
    return std::nullopt;
}

const std::array<ModelKind, 3>& ModelKind::allCases() {
    static const std::array<ModelKind, 3> cases{asr, diarizer, echoCancellation};
    return cases;
}

void ModelKind::redownload(const std::stop_token& stop) const {
    redownload(
        ModelsManager::shared(), [] { (void)LocalVQEModelLoader::shared().redownload(); }, stop);
}

void ModelKind::redownload(ModelsManager& models, const std::function<void()>& redownloadEchoModel,
                           const std::stop_token& stop) const {
    switch (value_) {
    case Value::asr:
        models.redownloadASRModels(stop);
        return;
    case Value::diarizer:
        models.redownloadOfflineDiarizerModels(stop);
        return;
    case Value::echoCancellation:
        redownloadEchoModel();
        return;
    }
}

}  // namespace quillmere
