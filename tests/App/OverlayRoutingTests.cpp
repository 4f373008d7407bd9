#include "App/OverlayRouting.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

class OverlayRoutingTest : public ::testing::Test {
protected:
    bool panel = true, minimized = false, viewModel = true, windowInFront = false, idle = true, summary = false;
    RecordingTab tab = RecordingTab::assistant;
    std::optional<Uuid> current;
    std::vector<std::string> calls;

    OverlayRouting::Context context() {
        OverlayControl o{[this] { return panel; },
                         [this] { return minimized; },
                         [this] { return viewModel; },
                         [this] { return tab; },
                         [this](RecordingTab t) {
                             tab = t;
                             calls.push_back(t == RecordingTab::context ? "tab context" : "tab transcript");
                         },
                         [this] { calls.push_back("restore"); },
                         [this] {
                             panel = true;
                             calls.push_back("attach");
                         },
                         [this] { calls.push_back("hub"); },
                         [this] { calls.push_back("front"); },
                         [this] { return summary; }};
        return {o,
                [this] { return windowInFront; },
                [this] { return idle; },
                [this] { return current; },
                [this](const std::optional<Uuid>& m) { calls.push_back(m ? "meetings with meeting" : "meetings"); },
                [this] { calls.push_back("prep focus"); }};
    }
};

TEST_F(OverlayRoutingTest, PrepareMeetingGoesToTheMeetingsWindowOnlyWhenItIsInFrontAndTheOverlayIsAway) {
    windowInFront = true;
    minimized = true;
    OverlayRouting::showPrepareMeeting(context());
    EXPECT_EQ(calls, (std::vector<std::string>{"prep focus", "meetings"}));

    calls.clear();
    minimized = false;  // the overlay is up: the window is not asked
    OverlayRouting::showPrepareMeeting(context());
    EXPECT_EQ(calls, (std::vector<std::string>{"hub", "front"}));

    calls.clear();
    idle = false;
    OverlayRouting::showPrepareMeeting(context());
    EXPECT_EQ(calls, (std::vector<std::string>{"tab context", "restore", "front"}));

    calls.clear();
    panel = false;
    windowInFront = false;
    OverlayRouting::showPrepareMeeting(context());
    EXPECT_EQ(calls, (std::vector<std::string>{"attach", "tab context", "front"}));
}

TEST_F(OverlayRoutingTest, LiveMeetingLeavesContextForTranscriptButKeepsAssistant) {
    tab = RecordingTab::context;
    OverlayRouting::showLiveMeeting(context());
    EXPECT_EQ(calls, (std::vector<std::string>{"tab transcript", "restore", "front"}));

    calls.clear();
    tab = RecordingTab::assistant;
    OverlayRouting::showLiveMeeting(context());
    EXPECT_EQ(calls, (std::vector<std::string>{"restore", "front"}));

    calls.clear();
    panel = false;
    windowInFront = true;
    OverlayRouting::showLiveMeeting(context());
    EXPECT_EQ(calls, std::vector<std::string>{"meetings"}) << "no current meeting: no selection";
}

TEST(OverlayRouting, TypedQuestionTarget) {
    using T = OverlayRouting::QuestionTarget;
    EXPECT_EQ(OverlayRouting::typedQuestionTarget(true, true), T::transcriptionManager);
    EXPECT_EQ(OverlayRouting::typedQuestionTarget(false, false), T::transcriptionManager);
    EXPECT_EQ(OverlayRouting::typedQuestionTarget(false, true), T::meetingAssistant);
}

}  // namespace
}  // namespace quillmere
