#include "App/SessionEndSignals.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <csignal>

namespace quillmere {
namespace {

TEST(SessionEndSignals, SigtermAsksToQuitOnTheGuiThreadAndIsFatalAgainAfterwards) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    {
        int requests = 0;
        SessionEndSignals routed([&] {
            ++requests;
            QCoreApplication::exit(0);
        });
        ASSERT_TRUE(routed.isActive());
        SessionEndSignals second([] {});
        EXPECT_FALSE(second.isActive()) << "one handler per process";
        ASSERT_EQ(::raise(SIGTERM), 0);
        QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_EQ(requests, 1);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace quillmere
