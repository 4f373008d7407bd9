#include "Audio/TimeStretcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace quillmere {
namespace {

std::vector<float> sine(double hz, std::size_t count, float amplitude = 0.5F) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
    return out;
}

// Rising zero crossings per second over [from, to), interpolated between samples.
double frequency(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            const double at = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    return (crossings - 1) / ((last - first) / 16000);
}

TEST(TimeStretcher, RefusesWhatItCannotSlowDown) {
    const auto input = sine(440, 16000);
    for (double tempo : {1.0, 0.0, -0.5, std::nan(""), HUGE_VAL, 0.0009, 0.9991, 1.5})
        EXPECT_FALSE(TimeStretcher::stretch(input, tempo)) << tempo;
    EXPECT_FALSE(TimeStretcher::stretch(std::vector<float>(1279, 0.1F), 0.5));
}

TEST(TimeStretcher, HopQuantizesTheTempoAndSetsTheLength) {
    struct Case {
        std::size_t inputCount;
        double tempo;
        std::size_t outputCount;
        double effectiveTempo;
    };
    for (const auto& c :
         {Case{1280, 0.5, 1536, 0.5}, Case{119680, 0.5, 238080, 0.5}, Case{179520, 0.75, 238592, 0.75},
          Case{16000, 0.999, 29 * 512 + 1024, 0.998046875}, Case{16000, 0.7, 41 * 512 + 1024, 0.69921875}}) {
        const auto out = TimeStretcher::stretch(sine(300, c.inputCount), c.tempo);
        ASSERT_TRUE(out) << c.tempo;
        EXPECT_EQ(out->samples.size(), c.outputCount) << c.tempo;
        EXPECT_EQ(out->effectiveTempo, c.effectiveTempo);
    }
}

TEST(TimeStretcher, SlowedSineKeepsItsPitch) {
    const auto input = sine(440, 3 * 16000);
    for (double tempo : {0.5, 0.75}) {
        const auto out = TimeStretcher::stretch(input, tempo);
        ASSERT_TRUE(out);
        const double seconds = static_cast<double>(out->samples.size()) / 16000;
        EXPECT_NEAR(seconds, 3 / tempo, 0.1) << tempo;
        // Inside the fades the overlapped windows sum to one: the level and the pitch are the input's.
        const std::size_t from = 1024, to = out->samples.size() - 1024;
        EXPECT_NEAR(frequency(out->samples, from, to), 440, 3) << tempo;
        float peak = 0;
        for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(out->samples[i]));
        EXPECT_NEAR(peak, 0.5F, 0.05F);
    }
}

TEST(TimeStretcher, SilenceStaysSilent) {
    const auto out = TimeStretcher::stretch(std::vector<float>(8000, 0.0F), 0.5);
    ASSERT_TRUE(out);
    for (float v : out->samples) ASSERT_EQ(v, 0.0F);
}

}  // namespace
}  // namespace quillmere
