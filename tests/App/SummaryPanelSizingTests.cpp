#include "App/SummaryPanelSizing.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Input = SummaryPanelSizing::Input;

// A 900-point visible area starting at y = 0; the panel's top at the top of it.
Input panel(double contentHeight, double currentHeight = 300) {
    Input in;
    in.visibleFrame = {0, 0, 1440, 900};
    in.frame = {460, 900 - currentHeight, 520, currentHeight};
    in.contentLayoutHeight = currentHeight - 28;  // a 28-point title bar
    in.contentHeight = contentHeight;
    return in;
}

TEST(SummaryPanelSizing, HeightFollowsContentWithinTheLimitAndMinimum) {
    struct Case {
        double content, percentage, expectedHeight;
    };
    for (const auto& c : std::vector<Case>{{500, 80, 528}, {100, 80, 200}, {500, 16.6667, 150}, {5000, 80, 720}}) {
        auto in = panel(c.content);
        in.maxHeightPercentage = c.percentage;
        const auto out = SummaryPanelSizing::resize(in);
        ASSERT_TRUE(out.newFrame.has_value()) << c.content;
        EXPECT_NEAR(out.newFrame->height, c.expectedHeight, 0.01) << c.content;
        EXPECT_NEAR(out.newFrame->maxY(), 900, 0.01) << "the top edge stays";
        EXPECT_GE(out.newFrame->y, 0);
    }
}

TEST(SummaryPanelSizing, NeverBelowTheVisibleArea) {
    auto in = panel(700, 300);
    in.frame.y = 100;  // top at 400
    const auto out = SummaryPanelSizing::resize(in);
    ASSERT_TRUE(out.newFrame.has_value());
    EXPECT_EQ(out.newFrame->y, 0);
    EXPECT_EQ(out.newFrame->height, 720);
}

TEST(SummaryPanelSizing, ShrinkingIsHeldBackForHandSizedPanelsAndPendingAnswers) {
    auto in = panel(100, 600);
    in.alpha = 1;
    in.userHasResized = true;
    EXPECT_FALSE(SummaryPanelSizing::resize(in).newFrame.has_value());
    in.contentHeight = 700;
    EXPECT_TRUE(SummaryPanelSizing::resize(in).newFrame.has_value()) << "growing is never held back";

    auto waiting = panel(100, 600);
    waiting.questionAwaitingAnswer = true;
    EXPECT_FALSE(SummaryPanelSizing::resize(waiting).newFrame.has_value());
    waiting.questionAwaitingAnswer = false;
    EXPECT_TRUE(SummaryPanelSizing::resize(waiting).newFrame.has_value());
}

TEST(SummaryPanelSizing, RevealWaitsForContentReadyAndAMeasuredHeight) {
    auto in = panel(400);
    EXPECT_FALSE(SummaryPanelSizing::resize(in).reveal);
    in.initialContentReady = true;
    in.contentHeight = 0;
    const auto skipped = SummaryPanelSizing::resize(in);
    EXPECT_TRUE(skipped.skippedNoContent);
    EXPECT_FALSE(skipped.reveal);
    in.contentHeight = 400;
    EXPECT_TRUE(SummaryPanelSizing::resize(in).reveal);
    in.alpha = 1;
    EXPECT_FALSE(SummaryPanelSizing::resize(in).reveal) << "already visible";
}

TEST(FullScreenCheck, AnyScreenSizedWindowOfTheFrontmostApplication) {
    const std::vector<FullScreenCheck::Size> screens = {{1512, 982}, {2560, 1440}};
    using W = FullScreenCheck::WindowEntry;
    EXPECT_TRUE(FullScreenCheck::isFullScreen(42, 7, screens, {{42, PanelRect{1512, 0, 2560, 1440}}}));
    EXPECT_FALSE(FullScreenCheck::isFullScreen(42, 7, screens, {{42, PanelRect{0, 25, 1512, 957}}}))
        << "maximised, not full screen";
    EXPECT_FALSE(
        FullScreenCheck::isFullScreen(42, 7, screens, {W{42, std::nullopt}, W{9, PanelRect{0, 0, 2560, 1440}}}));
    EXPECT_FALSE(FullScreenCheck::isFullScreen(7, 7, screens, {{7, PanelRect{0, 0, 2560, 1440}}}))
        << "frontmost is self";
}

}  // namespace
}  // namespace quillmere
