#include "App/MainMenu.hpp"

#include "App/MenuCommands.hpp"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QWidget>

namespace quillmere {

struct MainMenu::Impl {
    Handlers handlers;
    QObject owner;  // parent of every action
    std::vector<QAction*> commands;
    // Per command row (separators included), the action that renders it.
    std::vector<std::pair<MenuGroup, QAction*>> rows;
    QAction* quit = nullptr;
};

MainMenu::MainMenu(Handlers handlers) : impl_(std::make_unique<Impl>()) {
    impl_->handlers = std::move(handlers);
    auto* impl = impl_.get();
    for (const auto& command : kMenuCommands) {
        auto* action = new QAction(&impl->owner);
        if (command.action == MenuAction::separator) {
            action->setSeparator(true);
            impl->rows.emplace_back(command.group, action);
            continue;
        }
        action->setText(QString::fromUtf8(command.title.data(), static_cast<qsizetype>(command.title.size())));
        if (!command.shortcut.empty()) {
            action->setShortcut(QKeySequence(
                QString::fromUtf8(command.shortcut.data(), static_cast<qsizetype>(command.shortcut.size()))));
            action->setShortcutContext(Qt::WindowShortcut);
        }
        // Qt would otherwise move a "Settings…" item around on some platforms.
        action->setMenuRole(QAction::NoRole);
        const auto kind = command.action;
        const std::string notification(command.notification);
        QObject::connect(action, &QAction::triggered, action, [impl, kind, notification] {
            switch (kind) {
            case MenuAction::post:
                if (impl->handlers.post) impl->handlers.post(notification);
                break;
            case MenuAction::closeKeyWindow:
                closeKeyWindow();
                break;
            case MenuAction::increaseTextSize:
                if (impl->handlers.adjustTextSize) impl->handlers.adjustTextSize(1.0);
                break;
            case MenuAction::decreaseTextSize:
                if (impl->handlers.adjustTextSize) impl->handlers.adjustTextSize(-1.0);
                break;
            case MenuAction::separator:
                break;
            }
        });
        impl->commands.push_back(action);
        impl->rows.emplace_back(command.group, action);
    }
    impl->quit = new QAction(QStringLiteral("Quit Quillmere"), &impl->owner);
    impl->quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    impl->quit->setMenuRole(QAction::NoRole);
    QObject::connect(impl->quit, &QAction::triggered, impl->quit, [impl] {
        if (impl->handlers.quit) impl->handlers.quit();
    });
}

MainMenu::~MainMenu() = default;

QMenuBar* MainMenu::buildMenuBar(QWidget* parent) const {
    auto* bar = new QMenuBar(parent);
    auto addGroup = [this](QMenu* menu, MenuGroup group) {
        for (const auto& [rowGroup, action] : impl_->rows) {
            if (rowGroup == group) menu->addAction(action);
        }
    };
    auto* application = bar->addMenu(QStringLiteral("Quillmere"));
    addGroup(application, MenuGroup::applicationSettings);
    application->addSeparator();
    application->addAction(impl_->quit);

    auto* file = bar->addMenu(QStringLiteral("File"));
    addGroup(file, MenuGroup::fileNew);
    file->addSeparator();
    addGroup(file, MenuGroup::fileAfterNew);

    auto* edit = bar->addMenu(QStringLiteral("Edit"));
    auto* find = edit->addMenu(QStringLiteral("Find"));
    addGroup(find, MenuGroup::editFind);

    auto* view = bar->addMenu(QStringLiteral("View"));
    addGroup(view, MenuGroup::viewAfterToolbar);

    auto* window = bar->addMenu(QStringLiteral("Window"));
    addGroup(window, MenuGroup::windowBeforeList);
    return bar;
}

void MainMenu::attach(QWidget* window) const {
    if (!window) return;
    for (auto* action : impl_->commands) window->addAction(action);
    window->addAction(impl_->quit);
}

const std::vector<QAction*>& MainMenu::commandActions() const { return impl_->commands; }

QAction* MainMenu::action(const std::string& title) const {
    const auto wanted = QString::fromStdString(title);
    for (auto* action : impl_->commands) {
        if (action->text() == wanted) return action;
    }
    return nullptr;
}

void MainMenu::closeKeyWindow() {
    if (auto* window = QApplication::activeWindow()) window->close();
}

}  // namespace quillmere
