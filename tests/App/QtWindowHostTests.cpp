#include "App/QtWindowHost.hpp"
#include "App/WindowCoordinator.hpp"

#include "Core/MainQueue.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "System/PermissionManager.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include "App/ToolbarDuplicateItemGuard.hpp"

#include <QAction>
#include <QApplication>
#include <QToolBar>
#include <QWidget>

namespace quillmere {
namespace {

class QtWindowHostTest : public quillmere::testing::XdgSandboxTest {
protected:
    PreferenceStore defaults{root() / "defaults.json"};
    QtWindowHost host;
    NavigationCoordinator navigation;
    std::shared_ptr<WindowCoordinator> coordinator = std::make_shared<WindowCoordinator>(
        WindowCoordinator::Collaborators{&host, &defaults, nullptr, &navigation, {}, {}, {}, {}, {}}, [] {}, [] {});
};

TEST_F(QtWindowHostTest, SettingsWindowOpensOnceClosesAndReopensWhereItWasLeft) {
    coordinator->showPreferencesWindow();
    auto* handle = coordinator->preferencesWindow();
    ASSERT_NE(handle, nullptr);
    QWidget* widget = QtWindowHost::widget(*handle);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->isVisible());
    EXPECT_EQ(widget->windowTitle(), "Quillmere");
    EXPECT_EQ(widget->size(), QSize(720, 720));
    EXPECT_EQ(host.activationPolicy(), ActivationPolicy::regular);

    coordinator->showPreferencesWindow();
    EXPECT_EQ(coordinator->preferencesWindow(), handle) << "fronted, not duplicated";

    widget->move(40, 50);
    const QPoint moved = widget->pos();
    widget->close();  // the title bar's close button
    EXPECT_EQ(coordinator->preferencesWindow(), nullptr);
    EXPECT_EQ(host.activationPolicy(), ActivationPolicy::accessory);
    MainQueue::shared().drain();

    coordinator->showPreferencesWindow();
    EXPECT_EQ(QtWindowHost::widget(*coordinator->preferencesWindow())->pos(), moved);
}

TEST_F(QtWindowHostTest, OnboardingRefusesTheCloseButtonUntilTermsAreAccepted) {
    coordinator->presentOnboarding();
    QWidget* widget = QtWindowHost::widget(*coordinator->onboardingWindow());
    EXPECT_FALSE(widget->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(widget->close());
    EXPECT_NE(coordinator->onboardingWindow(), nullptr);
    EXPECT_TRUE(widget->isVisible());

    defaults.setBool("hasAcceptedTermsAndDownload", true);
    EXPECT_TRUE(widget->close());
    EXPECT_EQ(coordinator->onboardingWindow(), nullptr);
    MainQueue::shared().drain();
}

TEST_F(QtWindowHostTest, MeetingsWindowCarriesItsIdentifierForTheBackButton) {
    coordinator->showMeetingRecordings();
    QWidget* widget = QtWindowHost::widget(*coordinator->transcriptionsWindow());
    EXPECT_EQ(widget->objectName(), "com.quillmere.transcriptionsWindow");
    EXPECT_TRUE(widget->windowTitle().isEmpty());
}

TEST_F(QtWindowHostTest, MeetingsToolbarDuplicatesAreHiddenAndStayHidden) {
    QAction* first = nullptr;
    QtWindowHost toolbarHost([&](AppWindowKind kind, QWidget*) -> QWidget* {
        if (kind != AppWindowKind::meetings) return nullptr;
        auto* content = new QWidget;
        auto* bar = new QToolBar(content);
        for (const char* id : {"share", "record", "share"}) {
            auto* action = bar->addAction(QString::fromLatin1(id));
            action->setObjectName(QString::fromLatin1(id));
            if (!first) first = action;
        }
        return content;
    });
    auto withToolbar = std::make_shared<WindowCoordinator>(
        WindowCoordinator::Collaborators{
            &toolbarHost, &defaults, nullptr, &navigation, {}, {}, [] { return true; }, {}, {}},
        [] {}, [] {});
    withToolbar->showMeetingRecordings();
    ASSERT_NE(withToolbar->toolbarGuard(), nullptr);
    withToolbar->toolbarGuard()->sweep();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isVisible());
    first->setVisible(true);  // something shows it again
    EXPECT_FALSE(first->isVisible());
    withToolbar->transcriptionsWindow()->close();
    MainQueue::shared().drain();
}

}  // namespace
}  // namespace quillmere
