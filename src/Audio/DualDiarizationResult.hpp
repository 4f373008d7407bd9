#pragma once

#include "Models/MeetingSpeakerSegment.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// What the diarization of both recorded channels of a finished meeting returns: the woven
// transcript of both channels, the (compacted) speaker labels each channel's own segments carry,
// and one embedding per speaker label of either channel.
struct DualDiarizationResult {
    std::vector<MeetingSpeakerSegment> segments;
    std::set<std::string> micSpeakers;
    std::set<std::string> systemSpeakers;
    std::map<std::string, std::vector<float>> speakerEmbeddings;
};

}  // namespace quillmere
