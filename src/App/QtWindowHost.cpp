#include "App/QtWindowHost.hpp"

#include "App/ToolbarDuplicateItemGuard.hpp"
#include "Core/EnumText.hpp"

#include "Utilities/AppResources.hpp"
#include "Utilities/DevLogger.hpp"

#include <QAction>
#include <QActionEvent>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

namespace quillmere {

namespace {

const char* kindName(AppWindowKind kind) {
    static constexpr EnumTextTable<AppWindowKind, 4> kNames{{
        {AppWindowKind::settings, "settings"},
        {AppWindowKind::meetings, "meetings"},
        {AppWindowKind::onboarding, "onboarding"},
        {AppWindowKind::meetingSummary, "meeting summary"},
    }};
    return enumText(kNames, kind, "unknown").data();
}

QSettings windowFrames() {
    const auto folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/quillmere";
    return QSettings(folder + "/window-frames.ini", QSettings::IniFormat);
}

class QtWindow;

// A toolbar action as the duplicate-item guard sees it: its object name is its identifier,
// hiding it hides its button.
class QtToolbarItem final : public ToolbarItemHandle {
public:
    QtToolbarItem(QToolBar* toolbar, QAction* action) : toolbar_(toolbar), action_(action) {
        visibility_ = QObject::connect(action, &QAction::visibleChanged, action, [this] {
            if (onHiddenChanged && action_) onHiddenChanged(!action_->isVisible());
        });
    }
    ~QtToolbarItem() override { QObject::disconnect(visibility_); }
    std::string identifier() const override { return action_ ? action_->objectName().toStdString() : std::string(); }
    bool isHidden() const override { return !action_ || !action_->isVisible(); }
    void setHidden(bool hidden) override {
        if (action_) action_->setVisible(!hidden);
    }
    bool isVisible() const override {
        auto* view = this->view();
        return view && view->isVisible();
    }
    std::string signature(int maxDepth) const override {
        std::vector<QString> seen;
        auto note = [&](const QString& text) {
            if (!text.isEmpty() && std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(text);
        };
        if (action_) note(action_->toolTip());
        std::function<void(QWidget*, int)> walk = [&](QWidget* widget, int depth) {
            note(widget->toolTip());
            note(widget->accessibleDescription());
            note(widget->accessibleName());
            if (depth < 1) return;
            for (auto* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) walk(child, depth - 1);
        };
        if (auto* view = this->view()) walk(view, maxDepth);
        QStringList parts(seen.begin(), seen.end());
        return parts.join(';').toStdString();
    }
    std::optional<ViewPlacement> viewPlacement() const override {
        auto* view = this->view();
        if (!view || !view->window()) return std::nullopt;
        const QPoint topLeft = view->mapTo(view->window(), QPoint(0, 0));
        return ViewPlacement{topLeft.x(), view->width(), view->isHidden()};
    }

private:
    QWidget* view() const { return toolbar_ && action_ ? toolbar_->widgetForAction(action_) : nullptr; }
    QPointer<QToolBar> toolbar_;
    QPointer<QAction> action_;
    QMetaObject::Connection visibility_;
};

// The first toolbar inside a window, and the events the guard sweeps on.
class QtGuardedToolbar final : public GuardedToolbar, public QObject {
public:
    explicit QtGuardedToolbar(QWidget* window) : window_(window) { window->installEventFilter(this); }
    ~QtGuardedToolbar() override {
        if (window_) window_->removeEventFilter(this);
        if (watched_) watched_->removeEventFilter(this);
    }
    bool hasToolbar() const override { return current() != nullptr; }
    std::vector<std::shared_ptr<ToolbarItemHandle>> items() const override {
        std::vector<std::shared_ptr<ToolbarItemHandle>> out;
        auto* bar = current();
        if (!bar) return out;
        for (auto* action : bar->actions()) out.push_back(itemFor(bar, action));
        return out;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::WindowActivate) {
            if (onWindowDidBecomeKey) onWindowDidBecomeKey();
        } else if (watched == watched_ && event->type() == QEvent::ActionAdded) {
            auto* action = static_cast<QActionEvent*>(event)->action();
            if (onWillAddItem) onWillAddItem(action ? itemFor(watched_, action) : nullptr);
        } else if (watched == watched_ && event->type() == QEvent::ActionRemoved) {
            items_.erase(static_cast<QActionEvent*>(event)->action());
            if (onDidRemoveItem) onDidRemoveItem();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QToolBar* current() const {
        auto* bar = window_ ? window_->findChild<QToolBar*>() : nullptr;
        if (bar != watched_) {
            auto* self = const_cast<QtGuardedToolbar*>(this);
            if (watched_) watched_->removeEventFilter(self);
            self->watched_ = bar;
            self->items_.clear();
            if (bar) bar->installEventFilter(self);
        }
        return bar;
    }
    std::shared_ptr<ToolbarItemHandle> itemFor(QToolBar* bar, QAction* action) const {
        auto& slot = items_[action];
        if (!slot) slot = std::make_shared<QtToolbarItem>(bar, action);
        return slot;
    }

    QPointer<QWidget> window_;
    QPointer<QToolBar> watched_;
    mutable std::map<QAction*, std::shared_ptr<ToolbarItemHandle>> items_;
};

// Routes the widget's close requests through the coordinator's delegate.
class CloseGuard : public QObject {
public:
    explicit CloseGuard(QtWindow& owner) : owner_(owner) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QtWindow& owner_;
};

class QtWindow : public WindowHandle {
public:
    QtWindow(const WindowTraits& traits, WindowDelegate& delegate, QWidget* content)
        : traits_(traits), delegate_(delegate), widget_(new QWidget(nullptr, Qt::Window)), guard_(*this) {
        widget_->setObjectName(QString::fromStdString(traits.identifier));
        widget_->setWindowTitle(traits.titleVisible ? QString::fromStdString(traits.title) : QString());
        widget_->resize(traits.width, traits.height);
        if (!traits.resizable) widget_->setFixedSize(traits.width, traits.height);
        auto flags = widget_->windowFlags() | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
        if (!traits.miniaturizable) flags &= ~Qt::WindowMinimizeButtonHint;
        widget_->setWindowFlags(flags);
        auto* layout = new QVBoxLayout(widget_);
        layout->setContentsMargins(0, 0, 0, 0);
        if (content) {
            content->setParent(widget_);
            layout->addWidget(content);
        }
        widget_->installEventFilter(&guard_);
    }
    ~QtWindow() override {
        toolbar_.reset();
        widget_->removeEventFilter(&guard_);
        delete widget_;
    }

    const WindowTraits& traits() const override { return traits_; }
    void makeKeyAndOrderFront() override {
        widget_->show();
        widget_->raise();
        widget_->activateWindow();
    }
    void performClose() override { widget_->close(); }
    void close() override {
        forcing_ = true;
        widget_->close();
        forcing_ = false;
    }
    void setCloseButtonHidden(bool hidden) override {
        const bool visible = widget_->isVisible();
        widget_->setWindowFlag(Qt::WindowCloseButtonHint, !hidden);
        if (visible) widget_->show();  // changing flags hides a shown window
    }
    bool restoreSavedFrame() override {
        if (traits_.autosaveName.empty()) return false;
        auto settings = windowFrames();
        const auto geometry = settings.value(QString::fromStdString(traits_.autosaveName)).toByteArray();
        return !geometry.isEmpty() && widget_->restoreGeometry(geometry);
    }
    void center() override {
        const auto* screen = widget_->screen() ? widget_->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        auto frame = widget_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        widget_->move(frame.topLeft());
    }

    std::shared_ptr<GuardedToolbar> toolbar() const override {
        if (traits_.kind != AppWindowKind::meetings) return nullptr;
        if (!toolbar_) toolbar_ = std::make_shared<QtGuardedToolbar>(widget_);
        return toolbar_;
    }

    bool isVisibleAndUnobscured() const override {
        // Qt cannot tell a fully covered window from a visible one; an unexposed one is hidden.
        const auto* handle = widget_->windowHandle();
        return widget_->isVisible() && !widget_->isMinimized() && handle && handle->isExposed();
    }

    QWidget* widget() const { return widget_; }

    // Returns true to refuse the close.
    bool handleClose() {
        if (closing_) return false;
        if (!forcing_ && !delegate_.windowShouldClose(*this)) return true;
        closing_ = true;
        if (!traits_.autosaveName.empty()) {
            auto settings = windowFrames();
            settings.setValue(QString::fromStdString(traits_.autosaveName), widget_->saveGeometry());
        }
        delegate_.windowWillClose(*this);
        closing_ = false;
        return false;
    }

private:
    WindowTraits traits_;
    WindowDelegate& delegate_;
    QWidget* widget_;
    CloseGuard guard_;
    bool forcing_ = false;
    bool closing_ = false;
    mutable std::shared_ptr<QtGuardedToolbar> toolbar_;
};

bool CloseGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        if (owner_.handleClose()) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QWidget* placeholderContent(AppWindowKind kind) {
    Log::ui().notice(fmt::format("The {} window's content is not built yet", kindName(kind)));
    auto* label = new QLabel(QStringLiteral("This window is not available yet."));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

QtWindowHost::QtWindowHost(ContentFactory contentFactory) : contentFactory_(std::move(contentFactory)) {}

std::unique_ptr<WindowHandle> QtWindowHost::createWindow(const WindowTraits& traits, WindowDelegate& delegate) {
    QWidget* content = contentFactory_ ? contentFactory_(traits.kind, nullptr) : nullptr;
    if (!content) content = placeholderContent(traits.kind);
    return std::make_unique<QtWindow>(traits, delegate, content);
}

void QtWindowHost::setActivationPolicy(ActivationPolicy policy) {
    // Linux desktops list an application by its open windows, so there is nothing more to
    // switch; the policy is kept for the parts that ask.
    policy_ = policy;
}

void QtWindowHost::applyApplicationIcon() {
    QPixmap pixmap;
    if (const auto bytes = AppIconLoader::loadFromResourceBundle()) {
        pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(bytes->size()), "PNG");
    }
    if (pixmap.isNull()) {
        const auto current = QApplication::windowIcon();
        if (current.isNull()) return;
        pixmap = current.pixmap(128, 128);
    }
    if (pixmap.isNull()) return;
    QApplication::setWindowIcon(QIcon(pixmap.scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void QtWindowHost::activateIgnoringOtherApps() {
    if (auto* window = QApplication::activeWindow()) window->activateWindow();
}

void QtWindowHost::activateFirstOtherRegularApplication() {
    // The window manager gives focus to the next window on its own when ours close.
}

QWidget* QtWindowHost::widget(WindowHandle& handle) {
    auto* window = dynamic_cast<QtWindow*>(&handle);
    return window ? window->widget() : nullptr;
}

}  // namespace quillmere
