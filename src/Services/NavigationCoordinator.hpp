#pragma once

#include "Core/SequenceChecker.hpp"
#include "Core/Uuid.hpp"
#include "Services/Published.hpp"
#include "Services/SettingsSection.hpp"
#include "Services/SpeakerScope.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quillmere {

// An activity the desktop hands back to the application (a search result opened from the
// system search, a hand-off).
struct UserActivity {
    std::string activityType;
    nlohmann::json userInfo = nlohmann::json::object();
};

// The shared mailbox for navigation between windows: a caller writes a pending request and
// opens the window; the window performs the request, resetting the field first, so each
// request is performed once. Main thread only (checked).
class NavigationCoordinator {
public:
    // Activity type and user-info key of an opened search item.
    static constexpr const char* kSearchableItemActionType = "com.apple.corespotlightitem";
    static constexpr const char* kSearchableItemActivityIdentifier = "kCSSearchableItemActivityIdentifier";
    static constexpr const char* kNavigateBackInMeetingsWindow = "com.quillmere.navigateBackInMeetingsWindow";

    static NavigationCoordinator& shared();

    NavigationCoordinator() = default;  // tests build their own
    NavigationCoordinator(const NavigationCoordinator&) = delete;
    NavigationCoordinator& operator=(const NavigationCoordinator&) = delete;

    Published<std::optional<Uuid>> pendingMeetingNavigation;
    Published<std::optional<SettingsSection>> pendingSettingsSection;
    Published<bool> pendingSearchFocus;
    Published<std::optional<SpeakerScope>> pendingSpeakerSearch;
    Published<bool> pendingTranscriptFind;
    Published<bool> pendingAudioImport;
    Published<bool> pendingURLImport;
    Published<bool> pendingAskFocus;
    Published<bool> pendingPrepFocus;
    Published<bool> isTranscriptionsBackNavigationAvailable;
    // Installed at launch: opens the meetings window searching for that speaker.
    std::function<void(const SpeakerScope&)> openMeetingRecordings;

    // Records the meeting of an opened search item; false for any other activity or one
    // without a valid meeting identifier (the pending meeting is then left as it was).
    bool handleSpotlightActivity(const UserActivity& activity);

private:
    SequenceChecker mainThread_{MainQueue::shared()};
};

}  // namespace quillmere
