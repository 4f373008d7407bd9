#include "Audio/PostStop/PostStopServices.hpp"

#include "Audio/NotBuiltYet.hpp"
#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/TdtDecoderState.hpp"
#include "Sonwright/Shared/AudioConverter.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Utilities/PreferencesKey.hpp"

#include <stdexcept>

namespace quillmere {

namespace {

[[noreturn]] void failNotBuilt(const std::string& name) {
    reportNotBuiltYet(name);
    throw std::runtime_error(name + ": not built yet");
}

}  // namespace

PostStopServices PostStopServices::standIns() {
    PostStopServices s;
    s.getAsrModels = [](const std::stop_token&) -> std::shared_ptr<const sonwright::AsrModels> {
        failNotBuilt("ModelsManager.getAsrModels");
    };
    s.getVadManager = []() -> std::shared_ptr<VadManager> { return ModelsManagerPort::shared()->getVadManager(); };
    s.makeFreshOfflineDiarizerModelPair = [](const std::stop_token&) -> ModelPair {
        failNotBuilt("ModelsManager.makeFreshOfflineDiarizerModelPair");
    };
    s.extractChunksFromSamples = [](std::vector<float>, const DiarizerModels&,
                                    const std::stop_token&) -> PreClusteringResult {
        failNotBuilt("ModelsManager.runOfflineDiarizationExtractChunks");
    };
    s.extractChunksFromSource = [](std::shared_ptr<const ChannelAudioSource>, const DiarizerModels&,
                                   const std::stop_token&) -> PreClusteringResult {
        failNotBuilt("ModelsManager.runOfflineDiarizationExtractChunks");
    };
    s.extractChunksFromFile = [](const std::filesystem::path&, const DiarizerModels&,
                                 const std::stop_token&) -> PreClusteringResult {
        failNotBuilt("ModelsManager.runOfflineDiarizationExtractChunks");
    };
    s.transcribeFile = [](const sonwright::AsrModels& models, const sonwright::ASRConfig& config,
                          std::int64_t decoderLayers, const std::filesystem::path& url, const std::stop_token& stop) {
        const auto recognizer = sonwright::AsrManager::create(config, models);
        sonwright::TdtDecoderState state(decoderLayers);
        return recognizer->transcribe(url, state, std::nullopt, stop);
    };
    s.resampleAudioFile = [](const std::filesystem::path& url) {
        return sonwright::AudioConverter(std::nullopt, false).resampleAudioFile(url);
    };
    s.runFromUpstream = [](const ChannelDiarizationRequest&, const std::stop_token&) -> ChannelDiarization {
        failNotBuilt("SentenceCentroidFileImportProcessor.runFromUpstream");
    };
    s.singleSpeakerSegments = [](const Words&, const std::string&, MeetingAudioSource) {
        reportNotBuiltYet("SentenceCentroidFileImportProcessor.singleSpeakerSegments");
        return ChannelDiarization{};
    };
    s.micSingleSpeakerDisplayLabel = [] { return PreferencesKey::micSingleSpeakerDisplayLabel(); };
    s.sparseClusterReject = [](ChannelDiarization channel) {
        reportNotBuiltYet("SparseClusterReject.applyToChannel");
        return channel;
    };
    s.labelCompactionEnabled = [] {
        reportNotBuiltYet("SpeakerLabelCompactor");
        return false;
    };
    s.labelRemap = [](const Segments&) {
        reportNotBuiltYet("SpeakerLabelCompactor.remap");
        return LabelRemap{};
    };
    s.applyLabelRemap = [](const LabelRemap&, Segments segments) {
        reportNotBuiltYet("SpeakerLabelCompactor.apply");
        return segments;
    };
    s.reKeyEmbeddings = [](const LabelRemap&, SpeakerEmbeddings embeddings) {
        reportNotBuiltYet("SpeakerLabelCompactor.reKey");
        return embeddings;
    };
    // Without the weaver the channels stay whole and apart: microphone segments, then system ones.
    s.weave = [](const Segments& mic, const Words&, const Segments& system, const Words&) {
        reportNotBuiltYet("SegmentWeaver.weave");
        Segments out = mic;
        out.insert(out.end(), system.begin(), system.end());
        return out;
    };
    s.insertGapPunctuation = [](Words words) {
        reportNotBuiltYet("SentenceLevelMigration.insertGapPunctuation");
        return words;
    };
    s.removeKnownHallucinations = [](Segments segments, const std::string&) {
        reportNotBuiltYet("KnownHallucinationFilter.apply");
        return segments;
    };
    s.filterSegmentText = [](const std::string& text) {
        reportNotBuiltYet("FillerWordFilter.filterSegmentText");
        return text;
    };
    return s;
}

PostStopServices PostStopServices::live() {
    auto s = standIns();
    s.getAsrModels = [](const std::stop_token& stop) { return ModelsManager::shared().getAsrModels(stop); };
    s.makeFreshOfflineDiarizerModelPair = [](const std::stop_token& stop) {
        return ModelsManager::shared().makeFreshOfflineDiarizerModelPair(stop);
    };
    s.extractChunksFromSamples = [](std::vector<float> samples, const DiarizerModels& models,
                                    const std::stop_token& stop) {
        return ModelsManager::shared().runOfflineDiarizationExtractChunks(std::move(samples), models, stop);
    };
    s.extractChunksFromSource = [](std::shared_ptr<const ChannelAudioSource> source, const DiarizerModels& models,
                                   const std::stop_token& stop) {
        return ModelsManager::shared().runOfflineDiarizationExtractChunks(std::move(source), models, stop);
    };
    s.extractChunksFromFile = [](const std::filesystem::path& url, const DiarizerModels& models,
                                 const std::stop_token& stop) {
        return ModelsManager::shared().runOfflineDiarizationExtractChunks(url, models, stop);
    };
    return s;
}

}  // namespace quillmere
