#include "App/OverlayRouting.hpp"

namespace quillmere {

namespace {

bool meetingsWindowInFront(const OverlayRouting::Context& c) {
    const bool overlayAway = !c.overlay.hasPanel() || c.overlay.isMinimized();
    return overlayAway && c.meetingsWindowInFront && c.meetingsWindowInFront();
}

}  // namespace

void OverlayRouting::showPrepareMeeting(const Context& c) {
    if (meetingsWindowInFront(c)) {
        c.requestPrepFocus();
        c.showMeetings(std::nullopt);
        return;
    }
    if (c.meetingIsIdle()) {
        c.overlay.showMeetingHub();
    } else if (c.overlay.hasPanel()) {
        if (c.overlay.hasViewModel()) c.overlay.setRecordingTab(RecordingTab::context);
        c.overlay.restore();
    } else {
        c.overlay.attachPanelToLiveMeeting();
        if (c.overlay.hasViewModel()) c.overlay.setRecordingTab(RecordingTab::context);
    }
    if (c.overlay.hasPanel()) c.overlay.makePanelKeyAndFront();
}

void OverlayRouting::showLiveMeeting(const Context& c) {
    if (meetingsWindowInFront(c)) {
        c.showMeetings(c.currentMeetingId());
        return;
    }
    if (!c.overlay.hasPanel()) c.overlay.attachPanelToLiveMeeting();
    if (c.overlay.hasViewModel() && c.overlay.activeRecordingTab() == RecordingTab::context) {
        c.overlay.setRecordingTab(RecordingTab::transcript);
    }
    c.overlay.restore();
    if (c.overlay.hasPanel()) c.overlay.makePanelKeyAndFront();
}

OverlayRouting::QuestionTarget OverlayRouting::typedQuestionTarget(bool overlayShowsSummary, bool hasCurrentMeeting) {
    if (overlayShowsSummary || !hasCurrentMeeting) return QuestionTarget::transcriptionManager;
    return QuestionTarget::meetingAssistant;
}

}  // namespace quillmere
