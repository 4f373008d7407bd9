#include "App/TrayStatusItem.hpp"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace quillmere {

struct TrayStatusItem::Impl {
    QMenu menu;
    QSystemTrayIcon tray;
    QAction* quit = nullptr;
};

TrayStatusItem::TrayStatusItem(std::function<void()> onQuit) : impl_(std::make_unique<Impl>()) {
    impl_->tray.setIcon(makeIcon());
    impl_->tray.setToolTip(QStringLiteral("Quillmere"));
    impl_->quit = impl_->menu.addAction(QStringLiteral("Quit Quillmere"));
    impl_->quit->setObjectName(QStringLiteral("quitAction"));
    QObject::connect(impl_->quit, &QAction::triggered, impl_->quit, [onQuit = std::move(onQuit)] {
        if (onQuit) onQuit();
    });
    impl_->tray.setContextMenu(&impl_->menu);
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::setOnActivated(std::function<void()> handler) {
    QObject::connect(&impl_->tray, &QSystemTrayIcon::activated, &impl_->tray,
                     [handler = std::move(handler)](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && handler) handler();
                     });
}

void TrayStatusItem::show() { impl_->tray.show(); }
QSystemTrayIcon& TrayStatusItem::trayIcon() { return impl_->tray; }
QMenu& TrayStatusItem::menu() { return impl_->menu; }
QAction& TrayStatusItem::quitAction() { return *impl_->quit; }

QIcon TrayStatusItem::makeIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        // A quill's vane over a short baseline: readable at tray sizes, one colour.
        QPainterPath vane;
        vane.moveTo(0.22 * s, 0.80 * s);
        vane.cubicTo(0.30 * s, 0.45 * s, 0.55 * s, 0.18 * s, 0.85 * s, 0.10 * s);
        vane.cubicTo(0.78 * s, 0.42 * s, 0.55 * s, 0.68 * s, 0.22 * s, 0.80 * s);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(230, 230, 230));
        painter.drawPath(vane);
        QPen pen(QColor(230, 230, 230));
        pen.setWidthF(qMax(1.0, s / 14.0));
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawLine(QPointF(0.22 * s, 0.80 * s), QPointF(0.12 * s, 0.92 * s));
        painter.drawLine(QPointF(0.40 * s, 0.92 * s), QPointF(0.88 * s, 0.92 * s));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace quillmere
