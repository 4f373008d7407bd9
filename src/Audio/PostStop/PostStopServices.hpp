#pragma once

#include "Audio/ChannelAudioSource.hpp"
#include "Audio/ChunkEmbeddingCache.hpp"
#include "Audio/ModelsManagerPort.hpp"
#include "Audio/TokenFilters/MeetingIntervals.hpp"
#include "Models/MeetingSpeakerSegment.hpp"
#include "Models/TranscriptionWord.hpp"
#include "Sonwright/ASR/ASRConfig.hpp"
#include "Sonwright/ASR/ASRResult.hpp"
#include "Sonwright/ASR/AsrModels.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerManager.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerModels.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

using SpeakerEmbeddings = std::map<std::string, std::vector<float>>;

// One channel's speaker segments and one embedding per speaker label.
struct ChannelDiarization {
    std::vector<MeetingSpeakerSegment> segments;
    SpeakerEmbeddings embeddings;
};

// What the sentence-centroid diarization of one channel is given.
struct ChannelDiarizationRequest {
    std::shared_ptr<const ChannelAudioSource> decodedSamples;
    std::vector<TranscriptionWord> words;
    std::vector<sonwright::ChunkEmbedding> chunkEmbeddings;
    sonwright::SegmentationOutput segmentation;
    std::optional<std::vector<float>> vadProbabilities;
    std::string speakerPrefix;
    MeetingAudioSource audioSource = MeetingAudioSource::microphone;
    std::string logTag;
    std::shared_ptr<LiveEmbeddingCache> liveEmbeddingCache;
    std::optional<sonwright::OfflineDiarizerModels> models;
    std::optional<std::vector<float>> remoteVadProbabilities;
    std::vector<TimeInterval> droppedBleedIntervals;
    std::vector<TimeInterval> deviceSwitchIntervals;  // closed ranges
    std::optional<std::vector<float>> phantomPruneVadProbabilities;
    bool preserveFillers = false;
};

// What the post-stop diarization of a meeting needs of the areas around it: the models manager,
// the speech engine's batch recognizer and file decoding, the diarization of finished recordings,
// the speaker roster, segment shaping and the transcript text filters. `live()` is the process's
// set; tests build their own. Where an area is not built yet its member is a stand-in that logs
// "<name>: not built yet" once and fails the call or changes nothing.
struct PostStopServices {
    using PreClusteringResult = sonwright::OfflineDiarizerManager::PreClusteringResult;
    using DiarizerModels = std::optional<sonwright::OfflineDiarizerModels>;
    using ModelPair = OfflineDiarizerModelPair;
    using Segments = std::vector<MeetingSpeakerSegment>;
    using Words = std::vector<TranscriptionWord>;
    using LabelRemap = std::map<std::string, std::string>;

    // Models manager.
    std::function<std::shared_ptr<const sonwright::AsrModels>(const std::stop_token&)> getAsrModels;
    std::function<std::shared_ptr<VadManager>()> getVadManager;
    std::function<ModelPair(const std::stop_token&)> makeFreshOfflineDiarizerModelPair;
    std::function<PreClusteringResult(std::vector<float>, const DiarizerModels&, const std::stop_token&)>
        extractChunksFromSamples;
    std::function<PreClusteringResult(std::shared_ptr<const ChannelAudioSource>, const DiarizerModels&,
                                      const std::stop_token&)>
        extractChunksFromSource;
    std::function<PreClusteringResult(const std::filesystem::path&, const DiarizerModels&, const std::stop_token&)>
        extractChunksFromFile;

    // Speech engine: one batch recognition of a whole file with a new recognizer and a new decoder
    // state of `decoderLayers` layers; the file's audio as 16 kHz mono samples.
    std::function<sonwright::ASRResult(const sonwright::AsrModels&, const sonwright::ASRConfig&,
                                       std::int64_t decoderLayers, const std::filesystem::path&,
                                       const std::stop_token&)>
        transcribeFile;
    std::function<std::vector<float>(const std::filesystem::path&)> resampleAudioFile;

    // Diarization of finished recordings (SentenceCentroidFileImportProcessor): `runFromUpstream`
    // throws FileImportError (noSpeechDetected when there is nothing to diarize) or its steps' errors.
    std::function<ChannelDiarization(const ChannelDiarizationRequest&, const std::stop_token&)> runFromUpstream;
    std::function<ChannelDiarization(const Words&, const std::string& speakerId, MeetingAudioSource)>
        singleSpeakerSegments;
    // PreferencesKey.micSingleSpeakerDisplayLabel
    std::function<std::string()> micSingleSpeakerDisplayLabel;

    // Speaker roster: SparseClusterReject.applyToChannel and SpeakerLabelCompactor.
    std::function<ChannelDiarization(ChannelDiarization)> sparseClusterReject;
    std::function<bool()> labelCompactionEnabled;
    std::function<LabelRemap(const Segments&)> labelRemap;
    std::function<Segments(const LabelRemap&, Segments)> applyLabelRemap;
    std::function<SpeakerEmbeddings(const LabelRemap&, SpeakerEmbeddings)> reKeyEmbeddings;

    // Segment shaping: SegmentWeaver.weave and SentenceLevelMigration.insertGapPunctuation.
    std::function<Segments(const Segments& mic, const Words& micWords, const Segments& system,
                           const Words& systemWords)>
        weave;
    std::function<Words(Words)> insertGapPunctuation;

    // Transcript text filters: KnownHallucinationFilter.apply(to:logTag:) (its segments) and
    // FillerWordFilter.filterSegmentText.
    std::function<Segments(Segments, const std::string& logTag)> removeKnownHallucinations;
    std::function<std::string(const std::string&)> filterSegmentText;

    static PostStopServices standIns();
    // The models manager, the speech engine and the preferences, with stand-ins for the rest.
    static PostStopServices live();
};

}  // namespace quillmere
