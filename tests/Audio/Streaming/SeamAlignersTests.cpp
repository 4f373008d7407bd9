#include "Audio/Streaming/SeamAligners.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(SeamAligners, PhoneticKeys) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"phone", "FN"},   {"fone", "FN"},      {"Smith", "SN0"}, {"cell", "SL"},  {"apple", "APL"},
        {"knight", "KNT"}, {"check", "XK"},     {"ghost", "ST"},  {"x-ray", "XR"}, {"Thomas", "0NS"},
        {"yes", "S"},      {"accept", "AKSPT"}, {"42", ""},       {"seven", "SFN"}};
    for (const auto& [word, key] : cases) EXPECT_EQ(SeamAligners::phoneticKey(word), key) << word;
    EXPECT_EQ(SeamAligners::phoneticDistance("42", "7"), 0.0);
    EXPECT_EQ(SeamAligners::phoneticDistance("42", "seven"), 1.0);
    EXPECT_EQ(SeamAligners::phoneticDistance("phone", "fone"), 0.0);
}

TEST(SeamAligners, LocalAlignment) {
    const auto never = [](std::int64_t, std::int64_t) { return -1.0; };
    EXPECT_FALSE(SeamAligners::smithWaterman(3, 3, 0.6, never).has_value());
    EXPECT_FALSE(SeamAligners::smithWaterman(0, 3, 0.6, never).has_value());

    auto all = SeamAligners::smithWaterman(3, 3, 0.6, [](std::int64_t, std::int64_t) { return 1.0; });
    ASSERT_TRUE(all);
    EXPECT_EQ(all->aRange, (std::pair<std::int64_t, std::int64_t>{0, 3}));
    EXPECT_EQ(all->bRange, (std::pair<std::int64_t, std::int64_t>{0, 3}));
    EXPECT_EQ(all->score, 3.0);

    const std::vector<std::string> a{"a", "x", "b"}, b{"a", "b"};
    auto gap = SeamAligners::smithWaterman(3, 2, 0.6, [&](std::int64_t i, std::int64_t j) {
        return a[static_cast<std::size_t>(i)] == b[static_cast<std::size_t>(j)] ? 1.0 : -1.0;
    });
    ASSERT_TRUE(gap);
    EXPECT_NEAR(gap->score, 1.4, 1e-12);
    EXPECT_EQ(gap->aRange, (std::pair<std::int64_t, std::int64_t>{0, 3}));
    EXPECT_EQ(gap->bRange, (std::pair<std::int64_t, std::int64_t>{0, 2}));
}

}  // namespace
}  // namespace quillmere
