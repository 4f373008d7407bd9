#include "Services/NavigationCoordinator.hpp"

#include "Core/SequenceChecker.hpp"
#include "Utilities/DevLogger.hpp"

namespace quillmere {

NavigationCoordinator& NavigationCoordinator::shared() {
    static NavigationCoordinator instance;
    return instance;
}

bool NavigationCoordinator::handleSpotlightActivity(const UserActivity& activity) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (activity.activityType != kSearchableItemActionType) return false;
    const auto& info = activity.userInfo;
    if (info.is_object()) {
        const auto entry = info.find(kSearchableItemActivityIdentifier);
        if (entry != info.end() && entry->is_string()) {
            const auto text = entry->get<std::string>();
            if (const auto id = Uuid::parse(text)) {
                Log::app().debug(
                    [&] { return "\U0001F50D Navigating to meeting from Spotlight: " + text.substr(0, 8); });
                pendingMeetingNavigation = *id;
                return true;
            }
        }
    }
    Log::app().warning("Spotlight activity missing valid meeting identifier", true);
    return false;
}

}  // namespace quillmere
