#include "App/QtSummaryPanel.hpp"
#include "App/WindowCoordinator.hpp"

#include "Core/MainQueue.hpp"
#include "FakeLaunchPorts.hpp"
#include "FakeWindowHost.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

namespace quillmere {
namespace {

// Content with a fixed intrinsic height, standing in for the summary view.
QWidget* fixedContent(int height) {
    auto* content = new QWidget;
    content->setMinimumHeight(height);
    content->setFixedHeight(height);
    return content;
}

class QtSummaryPanelTest : public quillmere::testing::XdgSandboxTest {
protected:
    PreferenceStore defaults{root() / "defaults.json"};
    FakeHost host;
    NavigationCoordinator navigation;
    CallLog log;
    FakeDictation dictation{log};
    std::shared_ptr<FakeViewModel> model;
    QtSummaryPanelHost panels{[](std::shared_ptr<UnifiedOverlayViewModel>) { return fixedContent(320); }};
    std::shared_ptr<WindowCoordinator> coordinator = std::make_shared<WindowCoordinator>(
        WindowCoordinator::Collaborators{&host,
                                         &defaults,
                                         nullptr,
                                         &navigation,
                                         {},
                                         {},
                                         {},
                                         {},
                                         {&panels, &dictation, nullptr,
                                          [this] { return model = std::make_shared<FakeViewModel>(log); },
                                          [](const MeetingSummaryData& d) { return d; }, [] { return 80.0; }}},
        [] {}, [] {});

    void settle() {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            MainQueue::shared().drain();
        }
    }
};

TEST_F(QtSummaryPanelTest, PanelStaysInvisibleUntilItsContentIsReadyThenFitsIt) {
    MeetingSummaryData data;
    data.meetingId = Uuid::random();
    coordinator->showMeetingSummaryWindow(data);
    auto* handle = coordinator->meetingSummaryWindow();
    ASSERT_NE(handle, nullptr);
    QWidget* panel = QtSummaryPanelHost::widget(*handle);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    settle();
    EXPECT_EQ(handle->alpha(), 0);
    EXPECT_EQ(panel->height(), 320) << "sized to the content before it is revealed";
    EXPECT_EQ(panel->width(), 520);

    model->initialSummaryContentReady = true;
    model->onInitialSummaryContentReady();
    settle();
    EXPECT_EQ(handle->alpha(), 1);

    model->onDismiss();
    EXPECT_EQ(coordinator->meetingSummaryWindow(), nullptr);
    settle();
    EXPECT_EQ(log.back(), "endInstructionSession");
}

}  // namespace
}  // namespace quillmere
