#include "Core/SequenceChecker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace quillmere;

namespace {

#if QUILLMERE_DEBUG_CHECKS

void touch(const SequenceChecker& checker) { QUILLMERE_DCHECK_ON_SEQUENCE(checker); }

class SequenceCheckerDeathTest : public ::testing::Test {
protected:
    // The checks run with queue threads about; a fresh process per death is the safe style.
    SequenceCheckerDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~SequenceCheckerDeathTest() override { GTEST_FLAG_SET(death_test_style, previousStyle_); }

private:
    std::string previousStyle_ = GTEST_FLAG_GET(death_test_style);
};

TEST_F(SequenceCheckerDeathTest, AFailedCheckSaysWhatAndWhereAndStopsTheProcess) {
    const int line = __LINE__ + 1;
    EXPECT_DEATH(QUILLMERE_DCHECK(1 + 1 == 3, "arithmetic holds"),
                 "Check failed at tests/Core/SequenceCheckerTests.cpp:" + std::to_string(line) +
                     " in .*: 1 \\+ 1 == 3 \\(arithmetic holds\\)");
    QUILLMERE_DCHECK(1 + 1 == 2);  // a check that holds does nothing
}

TEST_F(SequenceCheckerDeathTest, SerialQueueBindingHoldsOnlyOnThatQueue) {
    SerialQueue queue("app.quillmere.test.sequence");
    SequenceChecker checker(queue);
    queue.sync([&] { touch(checker); });
    EXPECT_TRUE(queue.sync([&] { return checker.isCurrent(); }));
    EXPECT_FALSE(checker.isCurrent());
    EXPECT_DEATH(touch(checker), "called off its queue");
}

TEST_F(SequenceCheckerDeathTest, MainQueueBindingHoldsOnTheMainThreadAndWhileDraining) {
    MainQueue main;  // owned by this thread
    SequenceChecker checker(main);
    touch(checker);
    // Any thread that drains the queue runs its work as the main thread.
    std::thread([&] {
        main.post([&] { touch(checker); });
        main.drain();
    }).join();
    EXPECT_DEATH(std::thread([&] { touch(checker); }).join(), "called off its queue");
}

#endif

}  // namespace
