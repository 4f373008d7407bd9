#pragma once

#include <functional>
#include <memory>

class QAction;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace quillmere {

// The application's item in the system tray (the status item): the icon and its menu.
// The status panel that later hangs off it is built elsewhere; this owns the item itself.
class TrayStatusItem {
public:
    // `onQuit` runs on the main thread when the user picks "Quit Quillmere".
    explicit TrayStatusItem(std::function<void()> onQuit);

    // Called on the main thread when the icon itself is clicked (not its menu).
    void setOnActivated(std::function<void()> handler);
    ~TrayStatusItem();
    TrayStatusItem(const TrayStatusItem&) = delete;
    TrayStatusItem& operator=(const TrayStatusItem&) = delete;

    void show();
    QSystemTrayIcon& trayIcon();
    QMenu& menu();
    QAction& quitAction();

    // The monochrome tray icon, drawn in code so no image file has to be found at run time.
    static QIcon makeIcon();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
