#include "Views/Shared/AppIconDisplay.hpp"
#include "Views/Shared/KeyablePanel.hpp"
#include "Views/Shared/ScrollBarFreeHostingView.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QIcon>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmere {
namespace {

class SharedViewsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!QApplication::instance()) {
            static int argc = 1;
            static char name[] = "views-tests";
            static char* argv[] = {name, nullptr};
            app_ = new QApplication(argc, argv);
        }
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    static QApplication* app_;
};
QApplication* SharedViewsTest::app_ = nullptr;

TEST_F(SharedViewsTest, HostingViewHasNoScrollBarsAndDefersLayoutReportsWhileScrolling) {
    auto* root = new QWidget;
    auto* layout = new QVBoxLayout(root);
    auto* label = new QLabel("one");
    layout->addWidget(label);
    ScrollBarFreeHostingView view(root);
    view.resize(200, 100);
    EXPECT_EQ(view.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    int reports = 0;
    view.onLayoutChanged = [&] { ++reports; };
    view.show();
    QApplication::processEvents();
    const int afterShow = reports;
    EXPECT_GT(afterShow, 0);

    // Enough content to scroll; a scroll step starts the settle period.
    for (int i = 0; i < 30; ++i) layout->addWidget(new QLabel("line"));
    QApplication::processEvents();
    QApplication::processEvents();
    ASSERT_GT(view.verticalScrollBar()->maximum(), 50);
    view.verticalScrollBar()->setValue(50);
    const int beforeChange = reports;
    label->setText("a much longer first line that changes the layout");
    layout->invalidate();
    QApplication::processEvents();
    EXPECT_EQ(reports, beforeChange) << "held while scrolling";
    QTimer::singleShot(ScrollBarFreeHostingView::kScrollSettleMilliseconds * 3, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    EXPECT_EQ(reports, beforeChange + 1) << "delivered once scrolling settled";
}

TEST_F(SharedViewsTest, KeyablePanelIsAFloatingToolThatTakesFocus) {
    KeyablePanel panel;
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(panel.focusPolicy(), Qt::StrongFocus);
}

TEST_F(SharedViewsTest, AppIconPrefersTheBundledImageThenTheApplicationIcon) {
    QPixmap red(16, 16);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    QPixmap blue(32, 32);
    blue.fill(Qt::blue);
    const QIcon fallback(blue);

    EXPECT_EQ(AppIconDisplay::choose(std::string(png.constData(), png.size()), fallback).size(), QSize(16, 16));
    EXPECT_EQ(AppIconDisplay::choose(std::string("not a png"), fallback).size(), QSize(32, 32));
    EXPECT_EQ(AppIconDisplay::choose(std::nullopt, fallback).size(), QSize(32, 32));
    EXPECT_TRUE(AppIconDisplay::choose(std::nullopt, QIcon()).isNull());
}

}  // namespace
}  // namespace quillmere
