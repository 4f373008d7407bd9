#include "Views/Shared/LayoutProbeFilter.hpp"

#include "Core/Text.hpp"

#include <QEvent>
#include <QLayout>
#include <QWidget>

#include <chrono>

namespace quillmere {

LayoutProbeFilter* LayoutProbeFilter::attach(QWidget* host, bool active, LayoutCostProbe::Clock clock) {
    if (!active || host == nullptr) return nullptr;
    auto* filter = new LayoutProbeFilter(host, labelFor(*host), clock);
    host->installEventFilter(filter);
    return filter;
}

std::string LayoutProbeFilter::labelFor(const QWidget& host) {
    return std::string(text::prefix(host.metaObject()->className(), LayoutCostProbe::labelLength));
}

LayoutProbeFilter::LayoutProbeFilter(QWidget* host, const std::string& label, const LayoutCostProbe::Clock& clock)
    : QObject(host), host_(host), cost_(label, clock), invalidation_(label, clock) {}

bool LayoutProbeFilter::eventFilter(QObject* watched, QEvent* event) {
    if (watched != host_ || event->type() != QEvent::LayoutRequest) return false;
    invalidation_.record();
    // Filters see the request before the widget's layout does; running the pass here lets it
    // be timed, and the layout then finds nothing left to do.
    if (QLayout* layout = host_->layout()) {
        const auto start = std::chrono::steady_clock::now();
        layout->activate();
        const auto nanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        cost_.record(static_cast<std::uint64_t>(nanos < 0 ? 0 : nanos));
    }
    return false;
}

}  // namespace quillmere
