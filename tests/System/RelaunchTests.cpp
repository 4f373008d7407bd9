#include "System/Relaunch.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillmere {
namespace {

TEST(Relaunch, WaitPidParsingAndAnEndedPredecessor) {
    EXPECT_EQ(Relaunch::parseWaitPid("123"), 123);
    for (const char* bad : {"", "0", "-4", "12x", "x"}) EXPECT_FALSE(Relaunch::parseWaitPid(bad).has_value()) << bad;
    EXPECT_FALSE(Relaunch::parseWaitPid(nullptr).has_value());

    // A child that has ended and been reaped: the wait returns at once and clears the variable.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    quillmere::testing::ScopedEnv wait(Relaunch::kWaitForPidVariable, std::to_string(child));
    Relaunch::waitForPredecessorIfAsked(5.0);
    EXPECT_EQ(std::getenv(Relaunch::kWaitForPidVariable), nullptr);
}

}  // namespace
}  // namespace quillmere
