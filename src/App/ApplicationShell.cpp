#include "App/ApplicationShell.hpp"

#include "App/MainMenu.hpp"
#include "App/QtMainDispatcher.hpp"
#include "App/TrayStatusItem.hpp"
#include "Core/NotificationCenter.hpp"
#include "System/ApplicationEvents.hpp"
#include "Views/Shared/OverlayFontManager.hpp"

#include <QApplication>
#include <QObject>
#include <QSystemTrayIcon>

namespace quillmere {

struct ApplicationShell::Impl {
    std::unique_ptr<MainMenu> menu;
    std::unique_ptr<TrayStatusItem> statusItem;
    QMetaObject::Connection activation;
};

ApplicationShell::ApplicationShell(std::function<void()> onQuitRequested) : impl_(std::make_unique<Impl>()) {
    if (!onQuitRequested) onQuitRequested = [] { endApplication(); };
    QApplication::setQuitOnLastWindowClosed(false);
    QtMainDispatcher::install();

    impl_->menu = std::make_unique<MainMenu>(
        MainMenu::Handlers{[](const std::string& name) { NotificationCenter::shared().post(name); },
                           [](double points) {
                               if (auto* fonts = OverlayFontManager::shared()) fonts->adjust(points);
                           },
                           onQuitRequested});

    impl_->statusItem = std::make_unique<TrayStatusItem>(onQuitRequested);
    impl_->statusItem->show();

    impl_->activation =
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp, [](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                NotificationCenter::shared().post(std::string(ApplicationEvents::didBecomeActive));
            }
        });
}

ApplicationShell::~ApplicationShell() { QObject::disconnect(impl_->activation); }

void ApplicationShell::endApplication() {
    // quit() asks every window to close and gives up when one refuses; exit() does not ask.
    QCoreApplication::quit();
    QCoreApplication::exit(0);
}

TrayStatusItem& ApplicationShell::statusItem() { return *impl_->statusItem; }
MainMenu& ApplicationShell::mainMenu() { return *impl_->menu; }

}  // namespace quillmere
