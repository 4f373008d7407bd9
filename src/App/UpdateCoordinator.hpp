#pragma once

#include "Services/Published.hpp"
#include "System/AppcastUpdater.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quillmere {

class AlertPresenter;
class PreferenceStore;

// Answers the updater's questions about its interface and reports the end of each session.
class UpdateUserDriverDelegate : public UpdateUserDriver {
public:
    std::function<void()> onSessionFinished;
    void willHandleShowingUpdate(bool userInitiated) override;
    void willFinishUpdateSession() override;
};

// Shows what an update check found as alerts; a newer release is offered by its page.
class AlertUpdateInterface : public UpdateInterface {
public:
    AlertUpdateInterface(AlertPresenter* alerts, std::function<void(const std::string& url)> openUrl);
    void showUpdateFound(const AppcastItem& item, bool userInitiated) override;
    void showUpToDate(bool userInitiated) override;
    void showCheckFailed(const std::string& reason, bool userInitiated) override;

private:
    AlertPresenter* alerts_;
    std::function<void(const std::string&)> openUrl_;
};

// The application's thin layer over the updater: whether a check may start now, a
// user-initiated check, and the automatic-check setting. Main thread.
class UpdateCoordinator {
public:
    // With `sandboxActive` the updater is never started.
    UpdateCoordinator(PreferenceStore& defaults, std::string currentVersion, UpdateInterface* interface,
                      bool sandboxActive);
    ~UpdateCoordinator();

    Published<bool> canCheckForUpdates;
    void checkForUpdates();
    bool automaticChecksEnabled() const;
    void setAutomaticChecksEnabled(bool enabled);
    Signal<> changed;  // the automatic-check setting was written

    UpdateUserDriverDelegate& driverDelegate() { return *driverDelegate_; }
    AppcastUpdater& updater() { return *updater_; }

private:
    std::unique_ptr<UpdateUserDriverDelegate> driverDelegate_;
    std::unique_ptr<AppcastUpdater> updater_;
    SignalConnection cancellable_;
};

}  // namespace quillmere
