#pragma once

#include "Core/Signal.hpp"
#include "Core/TimerHandle.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class PreferenceStore;

// One release announced by the update feed (an RSS "appcast": one <item> per release).
struct AppcastItem {
    std::string version;         // machine version used for comparison
    std::string displayVersion;  // shown to the user
    std::string title;
    std::string releaseNotesLink;
    std::string downloadUrl;
};

// Reads the items of an appcast feed; malformed items are skipped.
std::vector<AppcastItem> parseAppcast(const std::string& xml);
// Numeric dotted comparison ("1.10" > "1.9"); a missing part counts as 0.
int compareVersions(const std::string& a, const std::string& b);

// Whether a feed may be fetched: any https address, plain http only to this machine
// (127.0.0.1, localhost or [::1], by the exact host and with no user part).
bool isAllowedFeedUrl(const std::string& url);

// How the update interface behaves and when a session ends; the coordinator's delegate.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    virtual bool supportsGentleScheduledUpdateReminders() const { return true; }
    virtual bool standardUserDriverShouldHandleShowingScheduledUpdate() const { return true; }
    virtual void willHandleShowingUpdate(bool userInitiated) = 0;
    virtual void willFinishUpdateSession() = 0;
};

// Tells the user what a check found (a newer release with its page, up to date, or a failure).
class UpdateInterface {
public:
    virtual ~UpdateInterface() = default;
    virtual void showUpdateFound(const AppcastItem& item, bool userInitiated) = 0;
    virtual void showUpToDate(bool userInitiated) = 0;
    virtual void showCheckFailed(const std::string& reason, bool userInitiated) = 0;
};

// The update service of this program: checks a feed over HTTPS and reports what it found. It
// never downloads or runs anything: a newer release is offered by its page, which the user
// opens. The feed address and the automatic-check setting live in the user defaults.
class AppcastUpdater {
public:
    static constexpr const char* kFeedUrlKey = "updateFeedURL";
    static constexpr const char* kAutomaticChecksKey = "updateAutomaticChecksEnabled";
    static constexpr double kCheckInterval = 86'400.0;

    AppcastUpdater(PreferenceStore& defaults, std::string currentVersion, UpdateUserDriver* driver,
                   UpdateInterface* interface);
    ~AppcastUpdater();

    void start();
    bool isStarted() const { return started_; }

    bool canCheckForUpdates() const { return canCheck_; }
    // Called with the current value at once, then with every change (on the main queue).
    SignalConnection observeCanCheckForUpdates(std::function<void(bool)> observer);

    void checkForUpdates();  // user-initiated
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);

    // Blocks until a check in flight has finished (tests, shutdown).
    void waitForCheck();

private:
    void runCheck(bool userInitiated);
    void setCanCheck(bool value);
    void scheduleAutomaticChecks();

    struct State;
    std::shared_ptr<State> state_;
    PreferenceStore& defaults_;
    std::string currentVersion_;
    UpdateUserDriver* driver_;
    UpdateInterface* interface_;
    bool started_ = false;
    bool canCheck_ = false;
    Signal<bool> canCheckChanged_;
    TimerHandle timer_;
};

}  // namespace quillmere
