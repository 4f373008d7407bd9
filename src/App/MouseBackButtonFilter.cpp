#include "App/MouseBackButtonFilter.hpp"

#include "Core/NotificationCenter.hpp"
#include "Services/NavigationCoordinator.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace quillmere {

namespace {

class Filter : public QObject {
public:
    explicit Filter(MouseBackButtonFilter::OverlayLookup lookup) : lookup_(std::move(lookup)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType()) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Only the back button is ours; every other press goes on untouched.
        if (mouse->button() != Qt::BackButton) return false;
        auto* window = static_cast<QWidget*>(watched)->window();
        NavigationMouseMonitor::Press press;
        press.buttonNumber = NavigationMouseMonitor::kBackButtonNumber;
        if (lookup_) {
            if (auto overlay = lookup_(window)) {
                press.inOverlayPanel = true;
                press.overlay = std::move(*overlay);
            }
        }
        press.windowIdentifier = window->objectName().toStdString();
        return NavigationMouseMonitor::handle(press, NavigationCoordinator::shared(), NotificationCenter::shared());
    }

private:
    MouseBackButtonFilter::OverlayLookup lookup_;
};

}  // namespace

void MouseBackButtonFilter::install(OverlayLookup overlayLookup) {
    NavigationMouseMonitor::shared().install(
        [lookup = std::move(overlayLookup)]() mutable { qApp->installEventFilter(new Filter(std::move(lookup))); });
}

}  // namespace quillmere
