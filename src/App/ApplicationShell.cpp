#include "App/ApplicationShell.hpp"

#include "App/QtMainDispatcher.hpp"
#include "App/TrayStatusItem.hpp"

#include <QApplication>
#include <QSystemTrayIcon>

namespace quillmere {

ApplicationShell::ApplicationShell() {
    QApplication::setQuitOnLastWindowClosed(false);
    QtMainDispatcher::install();
    statusItem_ = std::make_unique<TrayStatusItem>([] { QCoreApplication::quit(); });
    statusItem_->show();
}

ApplicationShell::~ApplicationShell() = default;

TrayStatusItem& ApplicationShell::statusItem() { return *statusItem_; }

}  // namespace quillmere
