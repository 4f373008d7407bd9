#include "App/QtWindowHost.hpp"

#include "Utilities/AppResources.hpp"
#include "Utilities/DevLogger.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <fmt/format.h>

namespace quillmere {

namespace {

const char* kindName(AppWindowKind kind) {
    switch (kind) {
        case AppWindowKind::settings: return "settings";
        case AppWindowKind::meetings: return "meetings";
        case AppWindowKind::onboarding: return "onboarding";
        case AppWindowKind::meetingSummary: return "meeting summary";
    }
    return "unknown";
}

QSettings windowFrames() {
    const auto folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/quillmere";
    return QSettings(folder + "/window-frames.ini", QSettings::IniFormat);
}

class QtWindow;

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
