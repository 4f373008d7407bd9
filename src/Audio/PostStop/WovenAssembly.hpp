#pragma once

#include "Audio/DualDiarizationResult.hpp"
#include "Audio/PostStop/PostStopServices.hpp"

#include <string>
#include <vector>

namespace quillmere {

// The two channels joined at the end of the post-stop diarization: each channel's clusters
// cleaned, both woven into one time line, every segment given its loudness, hallucinations and
// filler words taken out of the text, the embedding tables merged and the labels compacted.
struct WovenAssembly {
    WovenAssembly() = delete;

    // The two channels' segments woven into one time line, levelled from the 100 ms envelopes (the
    // system's for every segment not of the microphone), cleaned of hallucinations and fillers.
    static std::vector<MeetingSpeakerSegment> assembleWovenSegments(
        const std::vector<MeetingSpeakerSegment>& micSegments, const std::vector<TranscriptionWord>& micWords,
        const std::vector<float>& micEnergyEnvelope, const std::vector<MeetingSpeakerSegment>& systemSegments,
        const std::vector<TranscriptionWord>& systemWords, const std::vector<float>& systemEnergyEnvelope,
        const std::string& logTag, const PostStopServices& services);

    static DualDiarizationResult assemble(ChannelDiarization mic, ChannelDiarization system,
                                          const std::vector<TranscriptionWord>& micWords,
                                          const std::vector<TranscriptionWord>& systemWords,
                                          const std::vector<float>& micEnergyEnvelope,
                                          const std::vector<float>& systemEnergyEnvelope, const std::string& workerName,
                                          bool micSingleSpeakerMode, const PostStopServices& services);
};

}  // namespace quillmere
