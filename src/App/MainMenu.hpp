#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenuBar;
class QWidget;

namespace quillmere {

// The application's main-menu commands as Qt actions. Commands are thin: most only post a
// notification naming the command; receivers decide what happens. Every window the window
// coordinator shows gets a menu bar built from the same actions, so shortcuts work in all.
class MainMenu {
public:
    struct Handlers {
        std::function<void(const std::string& notification)> post;
        std::function<void(double points)> adjustTextSize;
        std::function<void()> quit;
    };

    explicit MainMenu(Handlers handlers);
    ~MainMenu();
    MainMenu(const MainMenu&) = delete;
    MainMenu& operator=(const MainMenu&) = delete;

    // A menu bar holding the application, File, Edit, View and Window menus; owned by `parent`.
    QMenuBar* buildMenuBar(QWidget* parent) const;
    // Makes the command shortcuts work in `window` even where it shows no menu bar.
    void attach(QWidget* window) const;

    // The command actions in declaration order (separators excluded).
    const std::vector<QAction*>& commandActions() const;
    QAction* action(const std::string& title) const;

    // Asks the active window, if any, to close as if its close button were clicked.
    static void closeKeyWindow();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
