#pragma once

#include "Audio/ChannelAudioSource.hpp"
#include "Models/TranscriptionWord.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// Words lost in the voiced holes of a finished channel, re-decoded in isolation (and once more
// slowed down where a hole still yields too little) and admitted only inside true holes; and their
// splice back into the channel's words.
struct VoicedHoleRecoveries {
    VoicedHoleRecoveries() = delete;

    // The admitted recovered words, ascending by start, not yet merged into `words`.
    static std::vector<TranscriptionWord> voicedHoleRecoveries(const std::vector<TranscriptionWord>& words,
                                                               std::shared_ptr<const ChannelAudioSource> samples,
                                                               sonwright::AudioSource source, const std::string& logTag,
                                                               const std::stop_token& stop = {});

    // `words` unchanged when nothing was recovered; else both lists sorted by start, stably, so a
    // recovered word that starts with a channel word comes after it.
    static std::vector<TranscriptionWord> spliceRecoveries(const std::vector<TranscriptionWord>& words,
                                                           const std::vector<TranscriptionWord>& recovered);
};

}  // namespace quillmere
