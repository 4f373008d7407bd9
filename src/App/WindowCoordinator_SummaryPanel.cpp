#include "App/WindowCoordinator.hpp"

#include "Core/MainQueue.hpp"
#include "Core/SequenceChecker.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

std::string meetingStateText(const MeetingRecordingState& state) {
    using S = MeetingRecordingState;
    if (std::holds_alternative<S::Idle>(state.value)) return "idle";
    if (std::holds_alternative<S::Starting>(state.value)) return "starting";
    if (std::holds_alternative<S::Recording>(state.value)) return "recording";
    if (std::holds_alternative<S::Stopping>(state.value)) return "stopping";
    return "error";
}

// A floating-point number as the log has always shown it: whole numbers keep one decimal.
std::string decimal(double value) {
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

void ui(const std::string& line) {
    Log::ui().debug([&] { return line; });
}

}  // namespace

bool isFrontmostAppFullScreen(const DesktopSnapshot& snapshot, int ownPid) {
    if (!snapshot.frontmost) {
        ui("\U0001F5A5\uFE0F [fullScreenCheck] No frontmost app");
        return false;
    }
    const auto& app = *snapshot.frontmost;
    ui(fmt::format("\U0001F5A5\uFE0F [fullScreenCheck] Frontmost app: {} (pid={})",
                   app.name.empty() ? "unknown" : app.name, app.pid));
    if (app.pid == ownPid) {
        ui("\U0001F5A5\uFE0F [fullScreenCheck] Frontmost is self \u2014 not full-screen");
        return false;
    }
    if (!snapshot.windows) {
        ui("\U0001F5A5\uFE0F [fullScreenCheck] CGWindowListCopyWindowInfo returned nil");
        return false;
    }
    std::string screens = "[";
    for (std::size_t i = 0; i < snapshot.screens.size(); ++i) {
        screens += fmt::format("{}\"{}x{}\"", i ? ", " : "", static_cast<long>(snapshot.screens[i].width),
                               static_cast<long>(snapshot.screens[i].height));
    }
    screens += "]";
    ui(fmt::format("\U0001F5A5\uFE0F [fullScreenCheck] Screens: {}, windowCount={}", screens,
                   snapshot.windows->size()));
    for (const auto& window : *snapshot.windows) {
        if (window.ownerPid != app.pid) continue;
        if (window.boundsState == DesktopSnapshot::Window::Bounds::missing) {
            ui(fmt::format("\U0001F5A5\uFE0F [fullScreenCheck] pid={} window missing bounds", app.pid));
            continue;
        }
        if (window.boundsState == DesktopSnapshot::Window::Bounds::unparsable) {
            ui(fmt::format("\U0001F5A5\uFE0F [fullScreenCheck] pid={} bounds parse failed", app.pid));
            continue;
        }
        const auto& b = window.bounds;
        ui(fmt::format("\U0001F5A5\uFE0F [fullScreenCheck] Window: {}x{} at ({},{}) layer={} name=\"{}\"",
                       static_cast<long>(b.width), static_cast<long>(b.height), static_cast<long>(b.x),
                       static_cast<long>(b.y), window.layer.value_or(-1), window.name.value_or("<no name>")));
        for (const auto& screen : snapshot.screens) {
            if (b.width >= screen.width && b.height >= screen.height) {
                ui("\U0001F5A5\uFE0F [fullScreenCheck] \u2192 FULL-SCREEN detected");
                return true;
            }
        }
    }
    ui("\U0001F5A5\uFE0F [fullScreenCheck] \u2192 Not full-screen");
    return false;
}

void WindowCoordinator::populateViewModel(UnifiedOverlayViewModel& viewModel, const MeetingSummaryData& data,
                                          std::function<void(const std::string&)> onSubmitTypedQuestion,
                                          DictationPort* transcriptionManager, bool includeCorrectionsInHistory,
                                          MeetingRecorderPort* meetings,
                                          const std::function<MeetingSummaryData(const MeetingSummaryData&)>& hydrate) {
    MeetingSummaryData copy = data;
    if (hydrate) {
        copy = hydrate(data);
    } else {
        Log::app().notice("Summary segments and speakers from the database: not built yet");
    }
    // Saved meetings loaded here never show the on-device marker, as the detail pane did not.
    viewModel.transitionToSummary({copy.title, copy.summary, copy.actionItems, copy.overview, copy.meetingId,
                                   copy.meetingStartDate, copy.speakerSuggestions, includeCorrectionsInHistory, false,
                                   copy.flags});
    viewModel.meetingContextSources = copy.contextSources;
    viewModel.setSegments(copy.segments, kPopulateSegmentsSource);
    viewModel.setMeetingSpeakers(copy.meetingSpeakers);
    if (viewModel.meetingFlags != copy.flags) {
        viewModel.meetingFlags = copy.flags;
        viewModel.recomputeFlagDerivations();
    }
    if (!copy.segments.empty()) viewModel.transcriptPreviewReady = true;
    viewModel.showingTranscript = copy.showingTranscript;
    viewModel.enrichmentStatus = copy.enrichmentStatus;
    viewModel.micSingleSpeakerMode = copy.micSingleSpeakerMode;
    if (copy.meetingId) {
        if (meetings) {
            viewModel.enrichmentFailureReason =
                copy.enrichmentStatus ? meetings->enrichmentFailureReason(*copy.meetingId, *copy.enrichmentStatus)
                                      : std::nullopt;
            meetings->promptForPrimaryUserIfNeeded(*copy.meetingId);
        } else {
            Log::app().notice("Enrichment failure reasons and the primary-user prompt: meeting recorder not built yet");
        }
    }
    if (!copy.conversationHistory.empty()) viewModel.updateConversationHistory(copy.conversationHistory);
    viewModel.onSubmitTypedQuestion = std::move(onSubmitTypedQuestion);

    auto voice = std::weak_ptr<VoiceQuestionViewState>(viewModel.voice);
    auto engine = voiceInputEngine(transcriptionManager);
    viewModel.onStartVoiceInput = [voice, engine] { VoiceQuestionControls(voice, engine).onStartVoiceInput(); };
    viewModel.onStopVoiceInput = [voice, engine] { VoiceQuestionControls(voice, engine).onStopVoiceInput(); };
    viewModel.onCancelVoiceInput = [voice, engine] { VoiceQuestionControls(voice, engine).onCancelVoiceInput(); };
}

void WindowCoordinator::showMeetingSummaryWindow(const MeetingSummaryData& data,
                                                 std::function<void(const std::string&)> onSubmitTypedQuestion) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (meetingSummaryWindow_) {
        if (meetingSummaryViewModel_) {
            populateSummaryViewModel(*meetingSummaryViewModel_, data, std::move(onSubmitTypedQuestion));
        }
        scheduleSummaryResize();
        meetingSummaryWindow_->makeKeyAndOrderFront();
        activateOrBounce();
        return;
    }
    if (!deps_.summary.host) {
        Log::ui().notice("Meeting summary panel: no panel host in this process");
        return;
    }
    auto viewModel = deps_.summary.makeViewModel ? deps_.summary.makeViewModel() : notBuiltOverlayViewModel();
    populateSummaryViewModel(*viewModel, data, std::move(onSubmitTypedQuestion));
    meetingSummaryViewModel_ = viewModel;
    createMeetingSummaryWindow(std::move(viewModel));
}

void WindowCoordinator::populateSummaryViewModel(UnifiedOverlayViewModel& viewModel, const MeetingSummaryData& data,
                                                 std::function<void(const std::string&)> onSubmitTypedQuestion) {
    populateViewModel(viewModel, data, std::move(onSubmitTypedQuestion), deps_.summary.dictation, false,
                      deps_.summary.meetings, deps_.summary.hydratingIdentityFromDB);
    std::weak_ptr<WindowCoordinator> weak = weak_from_this();
    viewModel.onDismiss = [weak] {
        if (auto self = weak.lock()) self->closeMeetingSummaryWindow();
    };
    viewModel.onInitialSummaryContentReady = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->meetingSummaryWindow_) self->meetingSummaryWindow_->layoutHostingViewIfNeeded();
        self->scheduleSummaryResize();
    };
    // The view model is the panel's own: reach it through the coordinator, not by capture.
    viewModel.onRevealInHistory = [weak] {
        auto self = weak.lock();
        if (!self || !self->meetingSummaryViewModel_) return;
        const auto meetingId = self->meetingSummaryViewModel_->meetingId;
        if (!meetingId) return;
        self->closeMeetingSummaryWindow();
        self->showMeetingRecordings(meetingId, false, std::nullopt);
    };
}

void WindowCoordinator::closeMeetingSummaryWindow() {
    if (meetingSummaryWindow_) meetingSummaryWindow_->close();
}

void WindowCoordinator::createMeetingSummaryWindow(std::shared_ptr<UnifiedOverlayViewModel> viewModel) {
    auto panel = deps_.summary.host->createSummaryPanel(std::move(viewModel), *this);
    panel->onLayoutChanged = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->resizeMeetingSummaryWindow();
    };
    if (const auto visible = deps_.summary.host->visibleFrameOfScreenAtMouse()) {
        const auto frame = panel->frame();
        panel->setFrameOrigin(visible->x + visible->width / 2 - frame.width / 2, visible->maxY() - frame.height - 12);
    } else {
        panel->center();
    }
    panel->setAlpha(0);
    panel->orderFront();
    meetingSummaryWindow_ = std::move(panel);
    scheduleSummaryResize();
    enterRegularMode();
    MainQueue::shared().post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->activateOrBounce();
    });
}

void WindowCoordinator::scheduleSummaryResize() {
    const auto generation = ++summaryResizeGeneration_;
    summaryResizePending_ = true;
    MainQueue::shared().post([weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self || !self->summaryResizePending_ || self->summaryResizeGeneration_ != generation) return;
        self->summaryResizePending_ = false;
        self->resizeMeetingSummaryWindow();
    });
}

void WindowCoordinator::resizeMeetingSummaryWindow() {
    auto* panel = meetingSummaryWindow_.get();
    if (!panel || !meetingSummaryViewModel_) return;
    if (panel->inLiveResize()) return;
    const auto visible = panel->screenVisibleFrame();
    if (!visible) return;
    const auto& model = *meetingSummaryViewModel_;

    SummaryPanelSizing::Input input;
    input.frame = panel->frame();
    input.contentLayoutHeight = panel->contentLayoutHeight();
    input.visibleFrame = *visible;
    input.contentHeight = panel->hostingContentHeight();
    input.maxHeightPercentage =
        deps_.summary.overlayMaxHeightPercentage ? deps_.summary.overlayMaxHeightPercentage() : 80;
    input.alpha = panel->alpha();
    input.initialContentReady = model.initialSummaryContentReady;
    input.userHasResized = userHasResizedSummary_;
    input.questionAwaitingAnswer = !model.currentQuestion.empty() && model.responseText.empty();
    const auto outcome = SummaryPanelSizing::resize(input);
    if (outcome.skippedNoContent) {
        ui("\U0001F4CA [MeetingSummary resize] Skipped: intrinsicContentSize.height=0 (meetingState=" +
           meetingStateText(model.meetingState) + ", alpha=" + decimal(input.alpha) + ")");
        return;
    }
    if (outcome.newFrame) {
        panel->setFrame(*outcome.newFrame);
        ++meetingSummaryResizeCount_;
        lastResizeContentHeight_ = input.contentHeight;
        ui(fmt::format("\u23F1\uFE0F  [MeetingSummary resize] {:.0f}x{:.0f} (measured={:.0f})", outcome.newFrame->width,
                       outcome.newFrame->height, input.contentHeight));
    }
    if (outcome.reveal) {
        panel->setAlpha(1);
        panel->makeKeyAndOrderFront();
    }
}

void WindowCoordinator::tearDownMeetingSummaryWindow() {
    summaryResizePending_ = false;
    ++summaryResizeGeneration_;
    meetingSummaryWindow_.reset();
    meetingSummaryViewModel_.reset();
    meetingSummaryResizeCount_ = 0;
    lastResizeContentHeight_ = 0;
    userHasResizedSummary_ = false;
    if (!deps_.summary.dictation) return;
    // The dictation port is only known to outlive the coordinator, so a coordinator gone by then
    // ends nothing.
    MainQueue::shared().post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto* dictation = self->deps_.summary.dictation;
        // The instruction session ends after any voice question was dropped.
        auto end = [dictation] { dictation->endInstructionSession([] {}); };
        if (dictation->isVoiceInputActive()) {
            dictation->cancelVoiceInput(end);
        } else {
            end();
        }
    });
}

bool WindowCoordinator::isFrontmostAppFullScreen() const {
    if (!deps_.summary.host) return false;
    return quillmere::isFrontmostAppFullScreen(deps_.summary.host->desktopSnapshot(), deps_.summary.host->ownPid());
}

void WindowCoordinator::activateOrBounce() {
    if (isFrontmostAppFullScreen()) {
        ui("\U0001F5A5\uFE0F [activateOrBounce] Bouncing Dock icon (full-screen app detected)");
        deps_.summary.host->requestInformationalAttention();
    } else {
        ui("\U0001F5A5\uFE0F [activateOrBounce] Activating app");
        deps_.host->activateIgnoringOtherApps();
    }
}

}  // namespace quillmere
