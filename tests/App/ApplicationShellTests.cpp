#include "App/ApplicationShell.hpp"
#include "App/QtMainDispatcher.hpp"
#include "App/TrayStatusItem.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <thread>

namespace quillmere {
namespace {

class ApplicationShellTest : public ::testing::Test {};

TEST_F(ApplicationShellTest, ClosingTheLastWindowDoesNotQuitButQuitActionDoes) {
    ApplicationShell shell;
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    EXPECT_FALSE(shell.statusItem().trayIcon().icon().isNull());
    EXPECT_EQ(shell.statusItem().trayIcon().contextMenu(), &shell.statusItem().menu());

    auto* window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    bool ranAfterClose = false;
    QTimer::singleShot(0, [&] {
        window->close();
        // Still running after the only window closed: the next posted work runs, then Quit.
        QtMainDispatcher::post([&] {
            ranAfterClose = true;
            shell.statusItem().quitAction().trigger();
        });
    });
    // A safety net so a regression fails instead of hanging.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(ranAfterClose);
}

// A window that refuses to close (onboarding before its terms are accepted) must not undo a
// quit that was already decided; a window that agrees is closed on the way out.
TEST_F(ApplicationShellTest, ADecidedQuitEndsEvenWhenAWindowRefusesToClose) {
    class Stubborn : public QWidget {
    protected:
        void closeEvent(QCloseEvent* event) override { event->ignore(); }
    } stubborn;
    stubborn.show();
    QWidget willing;
    willing.show();
    QTimer::singleShot(0, [] { ApplicationShell::endApplication(); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(stubborn.isVisible());
    stubborn.hide();
}

TEST_F(ApplicationShellTest, DispatcherRunsWorkFromOtherThreadsOnTheGuiThreadInOrder) {
    std::vector<int> order;
    const auto gui = std::this_thread::get_id();
    bool allOnGui = true;
    std::thread worker([&] {
        QtMainDispatcher::postAfter(0.02, [&] {
            allOnGui &= std::this_thread::get_id() == gui;
            order.push_back(3);
            QCoreApplication::exit(0);
        });
        for (int i = 0; i < 3; ++i) {
            QtMainDispatcher::post([&, i] {
                allOnGui &= std::this_thread::get_id() == gui;
                order.push_back(i);
            });
        }
    });
    worker.join();
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(allOnGui);
}

}  // namespace
}  // namespace quillmere
