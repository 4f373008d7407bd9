#include "Audio/OrphanReabsorption.hpp"

#include "Audio/NotBuiltYet.hpp"
#include "Models/NotBuiltYetError.hpp"

namespace quillmere {

OrphanReabsorption::Result OrphanReabsorption::apply(std::vector<MeetingSpeakerSegment>, const ChannelAudioSource&,
                                                     const std::optional<std::map<std::string, double>>&,
                                                     const std::optional<std::map<std::string, std::vector<float>>>&,
                                                     std::stop_token) const {
    reportNotBuiltYet("Orphan reabsorption");
    throw NotBuiltYetError("OrphanReabsorption.apply(segments:audio:overlapByDisplay:soloEmbByDisplay:)");
}

}  // namespace quillmere
