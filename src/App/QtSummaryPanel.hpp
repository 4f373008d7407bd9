#pragma once

#include "App/SummaryPanelHost.hpp"

#include <functional>
#include <memory>

class QWidget;

namespace quillmere {

// The meeting summary panel as a floating Qt tool window: a dark, translucent panel whose
// content (the summary view over its view model) sits in a scroll-bar-free hosting view that
// reports its layout changes. The desktop's window list comes from the X11 window manager.
class QtSummaryPanelHost : public SummaryPanelHost {
public:
    // Builds the summary view over a view model; the default shows that it is not built yet.
    using ContentFactory = std::function<QWidget*(std::shared_ptr<UnifiedOverlayViewModel>)>;

    explicit QtSummaryPanelHost(ContentFactory contentFactory = {});
    ~QtSummaryPanelHost() override;

    std::unique_ptr<SummaryPanelHandle> createSummaryPanel(std::shared_ptr<UnifiedOverlayViewModel> viewModel,
                                                           WindowDelegate& delegate) override;
    std::optional<PanelRect> visibleFrameOfScreenAtMouse() const override;
    DesktopSnapshot desktopSnapshot() const override;
    int ownPid() const override;
    void requestInformationalAttention() override;

    // The panel widget behind a handle this host created.
    static QWidget* widget(SummaryPanelHandle& handle);

private:
    ContentFactory contentFactory_;
    // The last panel created, for attention requests; empty once it is gone.
    struct LastPanel;
    std::unique_ptr<LastPanel> lastPanel_;
};

}  // namespace quillmere
