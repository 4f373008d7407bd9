#include "Utilities/ANEOccupancy.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillmere {
namespace {

TEST(ANEOccupancy, DescribesInFlightLabelsSortedAndForgetsFinishedOnes) {
    EXPECT_EQ(ANEOccupancy::describe(), "none");
    ANEOccupancy::enter("chunkExtract");
    ANEOccupancy::enter("asrEncode");
    ANEOccupancy::enter("asrEncode");
    EXPECT_EQ(ANEOccupancy::describe(), "asrEncode:2+chunkExtract:1");

    ANEOccupancy::leave("never-entered");
    ANEOccupancy::leave("chunkExtract");
    EXPECT_EQ(ANEOccupancy::describe(), "asrEncode:2");
    ANEOccupancy::leave("asrEncode");
    ANEOccupancy::leave("asrEncode");
    ANEOccupancy::leave("asrEncode");  // one leave too many changes nothing
    EXPECT_EQ(ANEOccupancy::describe(), "none");
}

TEST(ANEOccupancy, CountsStayExactUnderConcurrentUse) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                const ANEOccupancy::Scope scope("maskedEmbed");
                (void)ANEOccupancy::describe();
            }
        });
    }
    {
        const ANEOccupancy::Scope held("maskedEmbed");
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(ANEOccupancy::describe(), "maskedEmbed:1");
    }
    EXPECT_EQ(ANEOccupancy::describe(), "none");
}

}  // namespace
}  // namespace quillmere
