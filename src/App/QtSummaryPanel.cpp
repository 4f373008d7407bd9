#include "App/QtSummaryPanel.hpp"

#include "App/OverlayPorts.hpp"
#include "System/DesktopWindowList.hpp"
#include "Utilities/DevLogger.hpp"
#include "Views/Shared/KeyablePanel.hpp"
#include "Views/Shared/OverlayStyling.hpp"
#include "Views/Shared/ScrollBarFreeHostingView.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

// Screen rectangles are kept with the origin at the bottom left of the primary screen, as the
// panel rules are stated; Qt's origin is the top left.
double flipBase() {
    const auto* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().y() + primary->geometry().height() : 0;
}

PanelRect fromQt(const QRect& r) {
    return {static_cast<double>(r.x()), flipBase() - (r.y() + r.height()), static_cast<double>(r.width()),
            static_cast<double>(r.height())};
}

QWidget* placeholderSummaryContent() {
    Log::ui().notice("Meeting summary view: not built yet");
    auto* label = new QLabel(QStringLiteral("The meeting summary view is not available yet."));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setMargin(24);
    label->setStyleSheet(QStringLiteral("color: white;"));
    return label;
}

class SummaryPanelWidget;

class QtSummaryPanel final : public SummaryPanelHandle {
public:
    QtSummaryPanel(WindowDelegate& delegate, QWidget* content);
    ~QtSummaryPanel() override;

    const WindowTraits& traits() const override { return traits_; }
    void makeKeyAndOrderFront() override;
    void performClose() override;
    void close() override;
    void setCloseButtonHidden(bool) override {}
    bool restoreSavedFrame() override { return false; }
    void center() override;
    bool isVisibleAndUnobscured() const override;

    PanelRect frame() const override;
    double contentLayoutHeight() const override;
    void setFrame(const PanelRect& frame) override;
    void setFrameOrigin(double x, double y) override;
    double alpha() const override;
    void setAlpha(double alpha) override;
    bool inLiveResize() const override { return false; }
    std::optional<PanelRect> screenVisibleFrame() const override;
    double hostingContentHeight() const override;
    void layoutHostingViewIfNeeded() override;
    void orderFront() override;

    QWidget* widget() const;
    // From the widget: the user closed or resized it.
    void closing();
    void resizedByUser();
    bool settingFrame() const { return settingFrame_; }
    bool isRequestedSize(const QSize& size) const { return size == requestedSize_; }

private:
    WindowTraits traits_;
    WindowDelegate& delegate_;
    QPointer<SummaryPanelWidget> panel_;
    ScrollBarFreeHostingView* hosting_ = nullptr;
    bool settingFrame_ = false;
    bool closed_ = false;
    QSize requestedSize_{520, 300};
};

class SummaryPanelWidget final : public KeyablePanel {
public:
    explicit SummaryPanelWidget(QtSummaryPanel& owner) : owner_(&owner) {}
    void detach() { owner_ = nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (owner_) owner_->closing();
        KeyablePanel::closeEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        KeyablePanel::resizeEvent(event);
        // A size the coordinator did not ask for is the user's.
        if (owner_ && isVisible() && !owner_->settingFrame() && !owner_->isRequestedSize(event->size())) {
            owner_->resizedByUser();
        }
    }

private:
    QtSummaryPanel* owner_;
};

QtSummaryPanel::QtSummaryPanel(WindowDelegate& delegate, QWidget* content) : delegate_(delegate) {
    traits_.kind = AppWindowKind::meetingSummary;
    traits_.width = 520;
    traits_.height = 300;
    traits_.miniaturizable = false;
    auto* panel = new SummaryPanelWidget(*this);
    panel_ = panel;
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setMinimumSize(440, 200);
    panel->resize(520, 300);
    auto* layout = new QGridLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // Behind: the overlay's background colour; in front: the hosting view with the content.
    auto* background = new QWidget(panel);
    background->setAutoFillBackground(true);
    auto palette = background->palette();
    palette.setColor(QPalette::Window, OverlayStyling::backgroundColor());
    background->setPalette(palette);
    hosting_ = new ScrollBarFreeHostingView(content, panel);
    hosting_->setStyleSheet(QStringLiteral("background: transparent;"));
    hosting_->viewport()->setAutoFillBackground(false);
    layout->addWidget(background, 0, 0);
    layout->addWidget(hosting_, 0, 0);
    hosting_->onLayoutChanged = [this] {
        if (onLayoutChanged) onLayoutChanged();
    };
}

QtSummaryPanel::~QtSummaryPanel() {
    if (panel_) {
        panel_->detach();
        panel_->deleteLater();
    }
}

QWidget* QtSummaryPanel::widget() const { return panel_; }

void QtSummaryPanel::makeKeyAndOrderFront() {
    if (!panel_) return;
    panel_->setAttribute(Qt::WA_ShowWithoutActivating, false);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void QtSummaryPanel::orderFront() {
    if (!panel_) return;
    panel_->setAttribute(Qt::WA_ShowWithoutActivating, true);
    panel_->show();
    panel_->raise();
}

void QtSummaryPanel::performClose() { close(); }

void QtSummaryPanel::close() {
    if (panel_) panel_->close();
}

void QtSummaryPanel::closing() {
    if (closed_) return;
    closed_ = true;
    delegate_.windowWillClose(*this);  // may release this handle on a later turn
}

void QtSummaryPanel::resizedByUser() { delegate_.windowDidEndLiveResize(*this); }

void QtSummaryPanel::center() {
    if (!panel_) return;
    const auto* screen = panel_->screen() ? panel_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    auto geometry = panel_->frameGeometry();
    geometry.moveCenter(screen->availableGeometry().center());
    panel_->move(geometry.topLeft());
}

bool QtSummaryPanel::isVisibleAndUnobscured() const { return panel_ && panel_->isVisible(); }

PanelRect QtSummaryPanel::frame() const { return panel_ ? fromQt(panel_->frameGeometry()) : PanelRect{}; }

double QtSummaryPanel::contentLayoutHeight() const { return panel_ ? panel_->geometry().height() : 0; }

void QtSummaryPanel::setFrame(const PanelRect& frame) {
    if (!panel_) return;
    settingFrame_ = true;
    // The frame includes the window manager's decorations; the widget's own size does not.
    const double chrome = panel_->frameGeometry().height() - panel_->geometry().height();
    const double sides = panel_->frameGeometry().width() - panel_->geometry().width();
    const int top = static_cast<int>(std::lround(flipBase() - frame.maxY()));
    panel_->move(static_cast<int>(std::lround(frame.x)), top);
    requestedSize_ =
        QSize(static_cast<int>(std::lround(frame.width - sides)), static_cast<int>(std::lround(frame.height - chrome)));
    panel_->resize(requestedSize_);
    settingFrame_ = false;
}

void QtSummaryPanel::setFrameOrigin(double x, double y) {
    if (!panel_) return;
    const int top = static_cast<int>(std::lround(flipBase() - (y + panel_->frameGeometry().height())));
    panel_->move(static_cast<int>(std::lround(x)), top);
}

double QtSummaryPanel::alpha() const { return panel_ ? panel_->windowOpacity() : 0; }

void QtSummaryPanel::setAlpha(double alpha) {
    if (panel_) panel_->setWindowOpacity(alpha);
}

std::optional<PanelRect> QtSummaryPanel::screenVisibleFrame() const {
    const QScreen* screen = panel_ ? panel_->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return fromQt(screen->availableGeometry());
}

double QtSummaryPanel::hostingContentHeight() const {
    auto* content = hosting_ ? hosting_->widget() : nullptr;
    if (!content) return 0;
    const int width = hosting_->viewport()->width();
    const int hinted = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    return std::max({hinted, content->minimumHeight(), 0});
}

void QtSummaryPanel::layoutHostingViewIfNeeded() {
    if (auto* content = hosting_ ? hosting_->widget() : nullptr) {
        if (auto* layout = content->layout()) layout->activate();
        content->adjustSize();
    }
}

}  // namespace

struct QtSummaryPanelHost::LastPanel {
    QPointer<QWidget> widget;
};

QtSummaryPanelHost::QtSummaryPanelHost(ContentFactory contentFactory)
    : contentFactory_(std::move(contentFactory)), lastPanel_(std::make_unique<LastPanel>()) {}

QtSummaryPanelHost::~QtSummaryPanelHost() = default;

std::unique_ptr<SummaryPanelHandle>
QtSummaryPanelHost::createSummaryPanel(std::shared_ptr<UnifiedOverlayViewModel> viewModel, WindowDelegate& delegate) {
    QWidget* content = contentFactory_ ? contentFactory_(std::move(viewModel)) : nullptr;
    if (!content) content = placeholderSummaryContent();
    auto panel = std::make_unique<QtSummaryPanel>(delegate, content);
    lastPanel_->widget = panel->widget();
    return panel;
}

std::optional<PanelRect> QtSummaryPanelHost::visibleFrameOfScreenAtMouse() const {
    const auto* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) return std::nullopt;
    return fromQt(screen->availableGeometry());
}

DesktopSnapshot QtSummaryPanelHost::desktopSnapshot() const {
    DesktopSnapshot snapshot;
    for (const auto* screen : QGuiApplication::screens()) {
        snapshot.screens.push_back(
            {static_cast<double>(screen->geometry().width()), static_cast<double>(screen->geometry().height())});
    }
    const auto list = DesktopWindowList::read();
    if (list.frontmost) snapshot.frontmost = DesktopSnapshot::App{list.frontmost->pid, list.frontmost->name};
    if (list.windows) {
        std::vector<DesktopSnapshot::Window> windows;
        for (const auto& w : *list.windows) {
            DesktopSnapshot::Window entry;
            entry.ownerPid = w.ownerPid;
            entry.boundsState =
                w.hasBounds ? DesktopSnapshot::Window::Bounds::ok : DesktopSnapshot::Window::Bounds::missing;
            entry.bounds = {static_cast<double>(w.x), static_cast<double>(w.y), static_cast<double>(w.width),
                            static_cast<double>(w.height)};
            entry.name = w.name;
            windows.push_back(std::move(entry));
        }
        snapshot.windows = std::move(windows);
    }
    return snapshot;
}

int QtSummaryPanelHost::ownPid() const { return static_cast<int>(::getpid()); }

void QtSummaryPanelHost::requestInformationalAttention() {
    // One flash of the taskbar entry; the focus stays with the full-screen application.
    if (lastPanel_->widget) QApplication::alert(lastPanel_->widget, 1000);
}

QWidget* QtSummaryPanelHost::widget(SummaryPanelHandle& handle) {
    auto* panel = dynamic_cast<QtSummaryPanel*>(&handle);
    return panel ? panel->widget() : nullptr;
}

}  // namespace quillmere
