#include "App/AppDelegate.hpp"

#include "App/MenuCommands.hpp"
#include "App/OpenMeetingNotification.hpp"
#include "App/OpenedFileKind.hpp"
#include "App/WindowCoordinator.hpp"
#include "Core/MainQueue.hpp"
#include "Core/NotificationCenter.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace quillmere {

namespace {
constexpr const char* kPendingImport = "com.quillmere.pendingImport";

std::string lastPathComponent(const ParsedUrl& url) { return std::filesystem::path(url.path).filename().string(); }

bool isIdle(const MeetingRecordingState& state) {
    return std::holds_alternative<MeetingRecordingState::Idle>(state.value);
}
}  // namespace

void AppDelegate::showMeetings(std::optional<Uuid> meeting, bool focusingSearch) {
    if (windowCoordinator_) windowCoordinator_->showMeetingRecordings(meeting, focusingSearch, std::nullopt);
}

void AppDelegate::registerMenuCommandObservers() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Handlers run on a later turn of the main queue, never inside the poster's call.
    auto observe = [this, weak](std::string_view name, std::function<void(AppDelegate&)> handler) {
        observers_.push_back(NotificationCenter::shared().addObserver(
            std::string(name), [weak, handler = std::move(handler)](const Notification&) {
                MainQueue::shared().post([weak, handler] {
                    if (auto self = weak.lock()) handler(*self);
                });
            }));
    };
    auto& navigation = NavigationCoordinator::shared();
    observe(MenuNotification::showMeetings, [](AppDelegate& d) { d.showMeetings(); });
    observe(MenuNotification::searchMeetings, [](AppDelegate& d) { d.showMeetings(std::nullopt, true); });
    // The flag is set before anything else, so a window opened later still acts on it.
    auto flagThenShow = [weak, &navigation](Published<bool> NavigationCoordinator::*flag) {
        return [weak, &navigation, flag](const Notification&) {
            navigation.*flag = true;
            MainQueue::shared().post([weak] {
                if (auto self = weak.lock()) self->showMeetings();
            });
        };
    };
    observers_.push_back(NotificationCenter::shared().addObserver(
        std::string(MenuNotification::findInTranscript), flagThenShow(&NavigationCoordinator::pendingTranscriptFind)));
    observers_.push_back(NotificationCenter::shared().addObserver(
        std::string(MenuNotification::askAboutMeeting), flagThenShow(&NavigationCoordinator::pendingAskFocus)));
    observers_.push_back(NotificationCenter::shared().addObserver(
        std::string(MenuNotification::importAudio), flagThenShow(&NavigationCoordinator::pendingAudioImport)));
    observers_.push_back(NotificationCenter::shared().addObserver(
        std::string(MenuNotification::importURL), flagThenShow(&NavigationCoordinator::pendingURLImport)));
    observe(MenuNotification::newMeetingRecording, [](AppDelegate& d) {
        if (!d.env_.meetings) {
            Log::app().notice("Meeting recorder: not built yet");
        } else if (isIdle(d.env_.meetings->state())) {
            // The meeting then shows in the meetings window, not in the floating overlay.
            d.env_.overlay->prepareHeadlessMeetingStart(std::nullopt);
            MainQueue::shared().post([weak = d.weak_from_this()] {
                auto self = weak.lock();
                if (self && self->env_.meetings) self->env_.meetings->startManualMeeting([] {});
            });
        }
        d.showMeetings();
    });
    observers_.push_back(
        NotificationCenter::shared().addObserver(OpenMeetingNotification::name, [weak](const Notification& n) {
            const auto id = OpenMeetingNotification::meetingId(n);
            if (!id) return;
            MainQueue::shared().post([weak, id] {
                if (auto self = weak.lock()) self->showMeetings(*id);
            });
        }));
}

void AppDelegate::toggleRecording() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    MainQueue::shared().post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->env_.defaults->boolForKey(PreferencesKey::Keys::hasCompletedOnboarding)) {
            if (self->env_.dictation) {
                self->env_.dictation->toggleRecording(RecordingIntent::append);
            } else {
                Log::app().notice("Dictation: not built yet");
            }
            return;
        }
        if (!self->windowCoordinator_) return;
        if (auto* onboarding = self->windowCoordinator_->onboardingWindow()) {
            onboarding->makeKeyAndOrderFront();
            if (self->env_.host) self->env_.host->activateIgnoringOtherApps();
        } else {
            self->windowCoordinator_->presentOnboarding();
        }
    });
}

bool AppDelegate::meetingsWindowInFront() const {
    auto* window = windowCoordinator_ ? windowCoordinator_->transcriptionsWindow() : nullptr;
    return window && window->isVisibleAndUnobscured();
}

void AppDelegate::toggleMeetingRecording() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    MainQueue::shared().post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto* meetings = self->env_.meetings;
        if (!meetings) {
            Log::app().notice("Meeting recorder: not built yet");
            return;
        }
        const auto state = meetings->state();
        using S = MeetingRecordingState;
        if (std::holds_alternative<S::Starting>(state.value) || std::holds_alternative<S::Stopping>(state.value)) {
            Log::app().debug("Meeting state transition in progress");
        } else if (std::holds_alternative<S::Recording>(state.value)) {
            meetings->stopMeeting([] {});
        } else if (std::holds_alternative<S::Error>(state.value)) {
            meetings->cancelMeeting([] {});
        } else {
            // With the meetings window in front the meeting shows there, not in the overlay.
            if (self->meetingsWindowInFront()) self->env_.overlay->prepareHeadlessMeetingStart(std::nullopt);
            meetings->startManualMeeting([] {});
        }
    });
}

void AppDelegate::toggleStatusPanel() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (!statusPanelController_) return;
    statusPanelController_->setOnboardingWindowOpen(windowCoordinator_ && windowCoordinator_->onboardingWindow());
    if (statusPanelController_->isPanelVisible()) {
        statusPanelController_->hidePanel();
    } else {
        statusPanelController_->showPanel();
    }
}

void AppDelegate::applicationDidResignActive() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (statusPanelController_) statusPanelController_->hidePanel();
}

void AppDelegate::setupRecordingStatusObserver() {
    if (!env_.dictation) return;
    if (!cancelShortcut_) {
        cancelShortcut_ =
            std::make_unique<CancelShortcutRegistration>(subsystems_.cancelShortcutRegistry, env_.dictation);
    }
    // The value is read again from the manager: by the time this runs it is the new state.
    recordingStateSubscriber_ =
        env_.dictation->recordingStateChanged.connect([weak = weak_from_this()](RecordingState) {
            MainQueue::shared().post([weak] {
                auto self = weak.lock();
                if (self && self->cancelShortcut_) self->cancelShortcut_->updateCancelShortcutRegistration();
            });
        });
}

void AppDelegate::dismissOverlay() {
    auto& dictation = requireDictation();
    auto overlay = env_.overlay;
    OverlayDismissal::dismissOverlay({[overlay] { return overlay->hasPanel(); },
                                      [overlay] {
                                          auto model = overlay->viewModel();
                                          return std::string(model ? overlayModeName(model->mode) : "none");
                                      },
                                      [overlay] { overlay->hide(); }},
                                     {[&dictation] { return dictation.stateMachineState(); },
                                      [&dictation] { return dictation.isVoiceInputActive(); },
                                      [&dictation] { dictation.cancelTranscription(); },
                                      [weak = weak_from_this()] {
                                          MainQueue::shared().post([weak] {
                                              auto self = weak.lock();
                                              if (self && self->env_.dictation)
                                                  self->env_.dictation->cancelVoiceInput([] {});
                                          });
                                      },
                                      [weak = weak_from_this()] {
                                          MainQueue::shared().post([weak] {
                                              auto self = weak.lock();
                                              if (self && self->env_.dictation)
                                                  self->env_.dictation->endInstructionSession([] {});
                                          });
                                      }});
}

// Links and opened files.

void AppDelegate::openItems(const std::vector<std::string>& urls) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    Log::app().debug([&] { return fmt::format("[openWith] application(_:open:) received {} URL(s)", urls.size()); });
    std::vector<ParsedUrl> media;
    std::vector<std::string> unsupported;
    for (const auto& text : urls) {
        const auto url = ParsedUrl::parse(text);
        const bool isFile = url && url->isFileUrl();
        Log::app().debug(
            [&] { return fmt::format("[openWith]   url={} isFileURL={}", text, isFile ? "true" : "false"); });
        if (!url) continue;
        // The file the user handed over, with "..", "." and links resolved, is the one that is
        // checked and then used.
        ParsedUrl item = *url;
        if (item.isLocalFileUrl()) {
            std::error_code error;
            const auto resolved = std::filesystem::weakly_canonical(item.path, error);
            item.path = error ? std::filesystem::path(item.path).lexically_normal().string() : resolved.string();
        }
        switch (classifyOpenedItem(item)) {
        case OpenedFileKind::backupArchive:
            Log::app().debug("[openWith]   \u2192 backup archive, starting restore flow");
            subsystems_.startBackupRestoreFlow(item.path);
            break;
        case OpenedFileKind::media:
            Log::app().debug("[openWith]   \u2192 supported media");
            media.push_back(item);
            break;
        case OpenedFileKind::unsupported:
            Log::app().warning("[openWith]   \u2192 unsupported file type, ignoring: " + lastPathComponent(item), true);
            unsupported.push_back(lastPathComponent(item));
            break;
        case OpenedFileKind::notAFile:
            break;
        }
    }
    if (!media.empty()) {
        handleOpenMediaFiles(media);
        return;
    }
    if (unsupported.empty()) return;
    std::string names;
    for (std::size_t i = 0; i < unsupported.size(); ++i) names += (i ? ", " : "") + unsupported[i];
    const auto message = "Can't open " + names + " \u2014 only audio and video files are supported.";
    Log::app().warning("[importQueue] Drop rejected: " + message, true);
    subsystems_.publishImportFailure(message);
    showMeetings();
}

void AppDelegate::handleOpenMediaFiles(const std::vector<ParsedUrl>& files) {
    Log::app().debug(
        [&] { return fmt::format("[openWith] queueing {} audio/video file(s) for import", files.size()); });
    for (const auto& file : files) {
        Log::app().debug("[openWith]   addRequest path=" + file.path);
        subsystems_.queueFileImport(file.path);
        const auto name = lastPathComponent(file);
        NotificationCenter::shared().post(kPendingImport, {}, name);
    }
    Log::app().debug("[openWith] showing meetings window");
    showMeetings();
}

void AppDelegate::handleGetURL(const std::string& text) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    const auto url = ParsedUrl::parse(text);
    if (!url) {
        Log::app().warning("[openWith] GetURL Apple Event without a parsable URL", true);
        return;
    }
    Log::app().debug("[openWith] GetURL Apple Event: " + text);
    if (const auto id = MeetingDeepLink::meetingId(*url)) {
        handleOpenMeetingURL(*id);
    } else if (const auto section = MeetingDeepLink::Settings::section(*url)) {
        handleOpenSettingsURL(*section);
    }
}

void AppDelegate::handleOpenMeetingURL(const Uuid& meetingId) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    Log::app().info("Opening a meeting via URL scheme");
    NotificationCenter::shared().post(OpenMeetingNotification::name, OpenMeetingNotification::userInfo(meetingId));
}

void AppDelegate::handleOpenSettingsURL(const std::string& text) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    const auto section = settingsSectionFromRawValue(text);
    if (!section) Log::app().warning("[openWith] unknown settings section '" + text + "' \u2014 opening default", true);
    Log::app().info("Opening settings via URL scheme");
    if (!windowCoordinator_) return;
    if (section) NavigationCoordinator::shared().pendingSettingsSection = *section;
    windowCoordinator_->showPreferencesWindow();
}

bool AppDelegate::continueUserActivity(const UserActivity& activity) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    auto& navigation = NavigationCoordinator::shared();
    const bool handled = navigation.handleSpotlightActivity(activity);
    if (handled && windowCoordinator_) {
        windowCoordinator_->showMeetingRecordings(navigation.pendingMeetingNavigation.get(), false, std::nullopt);
    }
    return handled;
}

}  // namespace quillmere
