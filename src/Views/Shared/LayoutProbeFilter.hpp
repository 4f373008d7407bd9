#pragma once

#include "Views/Shared/LayoutCostProbe.hpp"
#include "Views/Shared/LayoutInvalidationProbe.hpp"

#include <QObject>

class QWidget;

namespace quillmere {

// Puts the two layout probes on a hosting widget. Qt marks a widget as needing layout by
// posting it one layout request (later requests fold into the pending one), so each request
// that arrives counts as one invalidation, and the pass it triggers is timed. The filter is a
// child of the widget and dies with it.
class LayoutProbeFilter : public QObject {
public:
    // Nothing is installed, and null returned, while the probes are off: the widget then pays
    // nothing, not even a clock read. `clock` is for tests.
    static LayoutProbeFilter* attach(QWidget* host, bool active = LayoutCostProbe::isActive(),
                                     LayoutCostProbe::Clock clock = {});

    // The first 48 characters of the widget's type name.
    static std::string labelFor(const QWidget& host);

    LayoutCostProbe& costProbe() { return cost_; }
    LayoutInvalidationProbe& invalidationProbe() { return invalidation_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    LayoutProbeFilter(QWidget* host, const std::string& label, const LayoutCostProbe::Clock& clock);

    QWidget* host_;
    LayoutCostProbe cost_;
    LayoutInvalidationProbe invalidation_;
};

}  // namespace quillmere
