#include <gtest/gtest.h>

#include "Core/Instant.hpp"
#include "Core/Json.hpp"

using quillmere::Instant;
using quillmere::Json;

TEST(InstantTest, ReferenceDateAndUnixConversions) {
    EXPECT_EQ(Instant{}.unixSeconds(), 978307200.0);
    EXPECT_EQ(Instant::fromUnix(0).secondsSinceReferenceDate, -978307200.0);
    EXPECT_EQ(Instant::fromUnix(1741064767.25).secondsSinceReferenceDate, 762757567.25);
    const Instant a{100.0};
    EXPECT_EQ((a + 2.5).secondsSinceReferenceDate, 102.5);
    EXPECT_EQ((a + 2.5) - a, 2.5);
    EXPECT_LT(a, a + 0.001);
    const double now = Instant::now().unixSeconds();
    EXPECT_GT(now, 1.7e9);  // after late 2023: the clock and offset are wired the right way round
}

TEST(InstantTest, Iso8601FormattingInUtc) {
    struct Case {
        double seconds;
        const char* whole;
        const char* fractional;
    };
    const Case cases[] = {
        {0.0, "2001-01-01T00:00:00Z", "2001-01-01T00:00:00.000Z"},
        {762757567.123, "2025-03-04T05:06:07Z", "2025-03-04T05:06:07.123Z"},
        {-0.5, "2000-12-31T23:59:59Z", "2000-12-31T23:59:59.500Z"},
        {-978307200.0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {-992490140.0, "1969-07-20T20:17:40Z", "1969-07-20T20:17:40.000Z"},
        {-26481600.0, "2000-02-29T12:00:00Z", "2000-02-29T12:00:00.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.whole);
        EXPECT_EQ(Instant{c.seconds}.iso8601String(), c.whole);
        EXPECT_EQ(Instant{c.seconds}.iso8601String(true), c.fractional);
    }
}

TEST(InstantTest, Iso8601ParsingWithFractionsAndOffsets) {
    struct Case {
        const char* text;
        double seconds;
    };
    const Case cases[] = {
        {"2025-03-04T05:06:07Z", 762757567.0},        {"2025-03-04T05:06:07.25Z", 762757567.25},
        {"2025-03-04T05:06:07.500000Z", 762757567.5}, {"2025-03-04T07:06:07+02:00", 762757567.0},
        {"2025-03-04T07:06:07+0200", 762757567.0},    {"2025-03-04T07:06:07+02", 762757567.0},
        {"2025-03-03T23:36:07-05:30", 762757567.0},   {"2000-12-31T23:59:59.5Z", -0.5},
        {"1969-07-20T20:17:40Z", -992490140.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Instant::parseIso8601(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_DOUBLE_EQ(parsed->secondsSinceReferenceDate, c.seconds);
    }
    for (const char* bad : {"", "2025-03-04T05:06:07", "2025-03-04 05:06:07Z", "2025-02-29T00:00:00Z",
                            "2025-13-01T00:00:00Z", "2025-03-04T24:00:00Z", "2025-03-04T05:06:07.Z",
                            "2025-3-4T05:06:07Z", "2025-03-04T05:06:07Zjunk", "2025-03-04T05:06:07+2:00"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Instant::parseIso8601(bad).has_value());
    }
}

TEST(InstantTest, FormattedInNamedZones) {
    const Instant winter{762757567.123};  // 2025-03-04T05:06:07.123Z
    EXPECT_EQ(winter.formatted("yyyy-MM-dd HH:mm:ss.SSS", "UTC"), "2025-03-04 05:06:07.123");
    EXPECT_EQ(winter.formatted("yyyy-MM-dd HH:mm:ss.SSS", "Europe/Berlin"), "2025-03-04 06:06:07.123");
    EXPECT_EQ(winter.formatted("yyyy-MM-dd HH:mm", "Asia/Kolkata"), "2025-03-04 10:36");
    EXPECT_EQ(Instant{-0.5}.formatted("yyyy-MM-dd HH:mm:ss.SSS", "UTC"), "2000-12-31 23:59:59.500");
    EXPECT_THROW(winter.formatted("HH:mm", "Not/AZone"), std::invalid_argument);
    EXPECT_EQ(winter.localString().size(), 23u);

    const std::string styled = winter.formatted(Instant::Style::medium, Instant::Style::shortStyle, "UTC", "en_US");
    EXPECT_NE(styled.find("Mar 4, 2025"), std::string::npos) << styled;
    EXPECT_NE(styled.find("5:06"), std::string::npos) << styled;
    EXPECT_EQ(winter.formatted(Instant::Style::none, Instant::Style::shortStyle, "UTC", "de_DE"), "05:06");
}

TEST(InstantTest, JsonIsPlainSecondsSinceReferenceDate) {
    Json j = Instant{762757567.25};
    EXPECT_EQ(j.dump(), "762757567.25");
    EXPECT_EQ(Json(-1.5).get<Instant>(), Instant{-1.5});
    EXPECT_EQ(Json(7).get<Instant>(), Instant{7.0});
    EXPECT_ANY_THROW(Json("2025-03-04T05:06:07Z").get<Instant>());
}
