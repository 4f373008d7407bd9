#include "Transcription/ModelKind.hpp"

#include "Audio/LocalVQEModelLoader.hpp"
#include "Core/EnumText.hpp"
#include "Transcription/ModelsManager.hpp"

namespace quillmere {

namespace {

constexpr EnumTextTable<ModelKind::Value, 3> kRawValues{{
    {ModelKind::Value::asr, "asr"},
    {ModelKind::Value::diarizer, "diarizer"},
    {ModelKind::Value::echoCancellation, "echoCancellation"},
}};

}  // namespace

std::string ModelKind::rawValue() const { return std::string(enumText(kRawValues, value_, "asr")); }

std::optional<ModelKind> ModelKind::fromRawValue(std::string_view rawValue) {
    const auto value = enumFromText(kRawValues, rawValue);
    if (!value) return std::nullopt;
    return ModelKind(*value);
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
