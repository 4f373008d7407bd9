#pragma once

#include <functional>
#include <memory>

namespace quillmere {

class MainMenu;
class TrayStatusItem;

// The running application around an existing QApplication: a tray-resident program that
// stays alive when its last window closes and ends through its Quit action. It makes the Qt
// event loop the core's main queue, turns menu commands into notifications and reports
// activation to the rest of the program.
class ApplicationShell {
public:
    // `onQuitRequested` decides whether and when the application ends; by default it ends now.
    explicit ApplicationShell(std::function<void()> onQuitRequested = {});
    ~ApplicationShell();
    ApplicationShell(const ApplicationShell&) = delete;
    ApplicationShell& operator=(const ApplicationShell&) = delete;

    // Ends the event loop once the decision to quit has been made. Windows that agree to close
    // are closed first (so their frames are saved); one that refuses, such as onboarding before
    // its terms are accepted, cannot hold the application any more.
    static void endApplication();

    TrayStatusItem& statusItem();
    MainMenu& mainMenu();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
