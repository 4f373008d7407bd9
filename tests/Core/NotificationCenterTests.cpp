#include "Core/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

TEST(NotificationCenterTest, DeliversByNameWithPayloadOnThePostingThread) {
    NotificationCenter center;
    std::vector<std::string> seen;
    std::thread::id deliveredOn;
    auto newMeeting = center.addObserver("com.quillmere.menu.newMeeting", [&](const Notification& n) {
        deliveredOn = std::this_thread::get_id();
        seen.push_back(n.name + " " + n.userInfo.value("source", "") + " " + std::any_cast<std::string>(n.object));
    });
    auto other =
        center.addObserver("app.quillmere.databaseRestored", [&](const Notification& n) { seen.push_back(n.name); });

    center.post("com.quillmere.menu.newMeeting", {{"source", "menu"}}, std::string("sender"));
    center.post("app.quillmere.unobserved");
    EXPECT_EQ(seen, (std::vector<std::string>{"com.quillmere.menu.newMeeting menu sender"}));
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());

    std::thread([&] { center.post("app.quillmere.databaseRestored"); }).join();
    EXPECT_EQ(seen.back(), "app.quillmere.databaseRestored");
    EXPECT_NE(deliveredOn, std::thread::id{});
}

TEST(NotificationCenterTest, RemovedObserversHearNothingAndCentersAreSeparate) {
    NotificationCenter center;
    int calls = 0;
    auto observer = center.addObserver("app.quillmere.flag", [&](const Notification&) { ++calls; });
    auto sharedObserver =
        NotificationCenter::shared().addObserver("app.quillmere.flag", [&](const Notification&) { calls += 100; });
    center.post("app.quillmere.flag");
    observer.disconnect();
    center.post("app.quillmere.flag");
    EXPECT_EQ(calls, 1);
    NotificationCenter::shared().post("app.quillmere.flag");
    EXPECT_EQ(calls, 101);
}

TEST(NotificationCenterTest, ObserverMayRemoveItselfWhileBeingNotified) {
    NotificationCenter center;
    int calls = 0;
    SignalConnection once;
    once = center.addObserver("app.quillmere.once", [&](const Notification&) {
        ++calls;
        once.disconnect();
    });
    auto also = center.addObserver("app.quillmere.once", [&](const Notification&) { calls += 10; });
    center.post("app.quillmere.once");
    center.post("app.quillmere.once");
    EXPECT_EQ(calls, 21);
}

}  // namespace
}  // namespace quillmere
