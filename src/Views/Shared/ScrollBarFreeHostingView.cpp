#include "Views/Shared/ScrollBarFreeHostingView.hpp"

#include "Views/Shared/LayoutProbeFilter.hpp"

#include <QEvent>
#include <QTimer>

namespace quillmere {

ScrollBarFreeHostingView::ScrollBarFreeHostingView(QWidget* rootView, QWidget* parent)
    : QScrollArea(parent), settle_(new QTimer(this)) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setWidget(rootView);
    rootView->installEventFilter(this);
    LayoutProbeFilter::attach(rootView);  // nothing unless the layout probes are on
    settle_->setSingleShot(true);
    settle_->setInterval(kScrollSettleMilliseconds);
    QObject::connect(settle_, &QTimer::timeout, this, [this] {
        scrolling_ = false;
        if (pending_) {
            pending_ = false;
            if (onLayoutChanged) onLayoutChanged();
        }
    });
}

bool ScrollBarFreeHostingView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) {
        layoutChanged();
    }
    return QScrollArea::eventFilter(watched, event);
}

void ScrollBarFreeHostingView::scrollContentsBy(int dx, int dy) {
    QScrollArea::scrollContentsBy(dx, dy);
    scrolling_ = true;
    settle_->start();
}

void ScrollBarFreeHostingView::layoutChanged() {
    if (scrolling_) {
        pending_ = true;
        return;
    }
    if (onLayoutChanged) onLayoutChanged();
}

}  // namespace quillmere
