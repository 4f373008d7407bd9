#include "Audio/PostStop/VoicedHoleRecoveries.hpp"

#include "Audio/Streaming/SeamRepairCoordinator.hpp"

#include <algorithm>

namespace quillmere {

std::vector<TranscriptionWord> VoicedHoleRecoveries::voicedHoleRecoveries(
    const std::vector<TranscriptionWord>& words, std::shared_ptr<const ChannelAudioSource> samples,
    sonwright::AudioSource source, const std::string& logTag, const std::stop_token& stop) {
    // One implementation serves the meeting and the import of finished recordings.
    return SeamRepairCoordinator::voicedHoleRecoveries(words, std::move(samples), source, logTag, stop);
}

std::vector<TranscriptionWord> VoicedHoleRecoveries::spliceRecoveries(const std::vector<TranscriptionWord>& words,
                                                                      const std::vector<TranscriptionWord>& recovered) {
    if (recovered.empty()) return words;
    auto merged = words;
    merged.insert(merged.end(), recovered.begin(), recovered.end());
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TranscriptionWord& a, const TranscriptionWord& b) { return a.start < b.start; });
    return merged;
}

}  // namespace quillmere
