#include "App/QtMainDispatcher.hpp"

#include "Core/MainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <cmath>

namespace quillmere {

void QtMainDispatcher::post(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app || !work) return;
    QMetaObject::invokeMethod(
        app, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

void QtMainDispatcher::postAfter(double seconds, std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app || !work) return;
    if (!(seconds > 0)) {
        post(std::move(work));
        return;
    }
    const auto ms = static_cast<int>(std::ceil(std::min(seconds, 2.0e6) * 1000.0));
    // Timers belong to the GUI thread: arm them there whichever thread asked.
    QMetaObject::invokeMethod(
        app,
        [app, ms, work = std::move(work)]() mutable {
            QTimer::singleShot(ms, Qt::PreciseTimer, app, [work = std::move(work)] { work(); });
        },
        Qt::QueuedConnection);
}

void QtMainDispatcher::install() {
    auto& queue = MainQueue::shared();
    queue.bindToCurrentThread();
    queue.installDispatcher({[](std::function<void()> work) { post(std::move(work)); },
                             [](double seconds, std::function<void()> work) { postAfter(seconds, std::move(work)); }});
}

}  // namespace quillmere
