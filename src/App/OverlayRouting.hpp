#pragma once

#include "Core/Uuid.hpp"

#include <functional>
#include <optional>
#include <string>

namespace quillmere {

enum class RecordingTab { assistant, context, transcript };

// The overlay as the launch wiring drives it.
struct OverlayControl {
    std::function<bool()> hasPanel;
    std::function<bool()> isMinimized;
    std::function<bool()> hasViewModel;
    std::function<RecordingTab()> activeRecordingTab;
    std::function<void(RecordingTab)> setRecordingTab;
    std::function<void()> restore;
    std::function<void()> attachPanelToLiveMeeting;
    std::function<void()> showMeetingHub;
    std::function<void()> makePanelKeyAndFront;
    std::function<bool()> isShowingMeetingSummary;
};

// Where the status panel's and the overlay's requests land: the meetings window when it is in
// front, otherwise the overlay. Main thread.
struct OverlayRouting {
    struct Context {
        OverlayControl overlay;
        // Only asked when the overlay has no panel or is minimized.
        std::function<bool()> meetingsWindowInFront;
        std::function<bool()> meetingIsIdle;
        std::function<std::optional<Uuid>()> currentMeetingId;
        std::function<void(const std::optional<Uuid>& meeting)> showMeetings;
        std::function<void()> requestPrepFocus;  // sets the navigation's preparation flag
    };

    static void showPrepareMeeting(const Context& context);
    static void showLiveMeeting(const Context& context);

    // A typed question goes to the meeting assistant while a meeting is current and no summary
    // is shown, else to the dictation engine's question answering.
    enum class QuestionTarget { transcriptionManager, meetingAssistant };
    static QuestionTarget typedQuestionTarget(bool overlayShowsSummary, bool hasCurrentMeeting);
};

}  // namespace quillmere
