#include "App/UpdateCoordinator.hpp"

#include "System/AlertPresenter.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cctype>

namespace quillmere {

void UpdateUserDriverDelegate::willHandleShowingUpdate(bool userInitiated) {
    Log::system().debug([&] {
        return std::string("Update interface will show an update (user-initiated: ") +
               (userInitiated ? "true" : "false") + ")";
    });
}

void UpdateUserDriverDelegate::willFinishUpdateSession() {
    Log::system().debug("Update session finished \u2014 requesting accessory revert");
    if (onSessionFinished) onSessionFinished();
}

namespace {

bool isWebPage(const std::string& url) {
    std::string scheme = url.substr(0, url.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return url.find(':') != std::string::npos && (scheme == "https" || scheme == "http") &&
           url.compare(scheme.size(), 3, "://") == 0 && url.size() > scheme.size() + 3;
}

}  // namespace

AlertUpdateInterface::AlertUpdateInterface(AlertPresenter* alerts, std::function<void(const std::string&)> openUrl)
    : alerts_(alerts), openUrl_(std::move(openUrl)) {}

void AlertUpdateInterface::showUpdateFound(const AppcastItem& item, bool) {
    if (!alerts_) return;
    const auto page = item.releaseNotesLink.empty() ? item.downloadUrl : item.releaseNotesLink;
    const int choice = alerts_->present(
        {"A new version of Quillmere is available",
         "Quillmere " + item.displayVersion + " is available. Open its page to read what changed and download it.",
         AlertRequest::Style::informational,
         {"Open Release Page", "Later"}});
    // The page comes from the feed: only a web page is handed to the desktop, never a local file
    // or another scheme whose handler could run something.
    if (choice == 0 && isWebPage(page) && openUrl_) openUrl_(page);
}

void AlertUpdateInterface::showUpToDate(bool userInitiated) {
    // Scheduled checks stay silent unless they find something.
    if (!userInitiated || !alerts_) return;
    alerts_->present(
        {"You're up to date", "This is the newest version of Quillmere.", AlertRequest::Style::informational, {"OK"}});
}

void AlertUpdateInterface::showCheckFailed(const std::string& reason, bool userInitiated) {
    if (!userInitiated || !alerts_) return;
    alerts_->present({"Update check failed", reason, AlertRequest::Style::warning, {"OK"}});
}

UpdateCoordinator::UpdateCoordinator(PreferenceStore& defaults, std::string currentVersion, UpdateInterface* interface,
                                     bool sandboxActive)
    : driverDelegate_(std::make_unique<UpdateUserDriverDelegate>()) {
    canCheckForUpdates = false;
    updater_ = std::make_unique<AppcastUpdater>(defaults, std::move(currentVersion), driverDelegate_.get(), interface);
    if (sandboxActive) {
        Log::system().info("\U0001F9EA Test sandbox data directory active \u2014 the updater was not started");
    } else {
        updater_->start();
    }
    cancellable_ = updater_->observeCanCheckForUpdates([this](bool value) { canCheckForUpdates = value; });
    Log::system().debug("UpdateCoordinator initialized");
}

UpdateCoordinator::~UpdateCoordinator() = default;

void UpdateCoordinator::checkForUpdates() {
    Log::system().debug("Checking for updates...");
    updater_->checkForUpdates();
}

bool UpdateCoordinator::automaticChecksEnabled() const { return updater_->automaticallyChecksForUpdates(); }

void UpdateCoordinator::setAutomaticChecksEnabled(bool enabled) {
    updater_->setAutomaticallyChecksForUpdates(enabled);
    changed.emit();
}

}  // namespace quillmere
