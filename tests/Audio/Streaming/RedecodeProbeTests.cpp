#include "Audio/Streaming/RedecodeProbe.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

TEST(RedecodeProbeTest, WordsAreEqualOnlyWhenEveryFieldIs) {
    const RedecodeProbe::Word word{"hello", 0.9f, 1.0, 1.5};
    EXPECT_EQ(word, (RedecodeProbe::Word{"hello", 0.9f, 1.0, 1.5}));
    EXPECT_NE(word, (RedecodeProbe::Word{"hello", 0.8f, 1.0, 1.5}));
    EXPECT_NE(word, (RedecodeProbe::Word{"Hello", 0.9f, 1.0, 1.5}));
    const RedecodeProbe::Word unknownStart{"hello", 0.9f, std::nan(""), 1.5};
    EXPECT_FALSE(unknownStart == unknownStart);
}

}  // namespace
}  // namespace quillmere
