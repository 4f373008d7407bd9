#include "Utilities/CapturedLog.hpp"
#include "Utilities/HangContext.hpp"
#include "Utilities/RateProbe.hpp"
#include "Views/Shared/LayoutCostProbe.hpp"
#include "Views/Shared/LayoutInvalidationProbe.hpp"

#include <gtest/gtest.h>

#include <array>

using quillmere::testing::CapturedLog;

namespace quillmere {

// Outside the anonymous namespace so that the test program's exported symbol names it. Its
// parameter is untyped because a frame whose text names the probe's type counts as the probe's own.
[[gnu::noinline]] void invalidateLayoutFromTest(void* probe) {
    static_cast<LayoutInvalidationProbe*>(probe)->record();
    asm volatile("");  // keeps the call from becoming a tail call
}

namespace {

constexpr std::uint64_t ms(double milliseconds) { return static_cast<std::uint64_t>(milliseconds * 1e6); }

TEST(LayoutProbeSwitch, ZeroTurnsThemOffAndOtherValuesCountAsAbsent) {
    struct Case {
        const char* variable;
        bool development, quiet, diagnostic, expected;
    };
    const std::vector<Case> cases = {
        {"0", true, false, true, false},    // "0" wins over development and diagnostic logging
        {"1", false, false, false, false},  // asking for them does not log without a logger that shows debug lines
        {nullptr, true, false, false, true}, {"yes", true, false, false, true},
        {nullptr, true, true, false, false},  // quiet development mode
        {nullptr, true, true, true, true},    // ...but diagnostic logging still wants them
        {"00", false, false, true, true},    {nullptr, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LayoutCostProbe::isActiveFor(c.variable, c.development, c.quiet, c.diagnostic), c.expected)
            << (c.variable ? c.variable : "(absent)") << c.development << c.quiet << c.diagnostic;
    }
    // The rate probe runs exactly when the layout probes do.
    for (const char* variable : {static_cast<const char*>(nullptr), "0", "1"}) {
        for (int bits = 0; bits < 8; ++bits) {
            const bool d = bits & 1, q = bits & 2, g = bits & 4;
            EXPECT_EQ(RateProbe::isActiveFor(variable, d, q, g), LayoutCostProbe::isActiveFor(variable, d, q, g));
        }
    }
    EXPECT_EQ(LayoutInvalidationProbe::isActive(), LayoutCostProbe::isActive());
}

TEST(LayoutCostProbe, SummaryLine) {
    std::vector<double> samples;
    for (int i = 10; i >= 1; --i) samples.push_back(i / 1000.0);  // any order
    EXPECT_EQ(LayoutCostProbe::summaryLine("Root", samples, 5.0),
              "⏱️  [layoutCost:Root] n=10 rate=2.0/s p50=6.0ms p90=10.0ms max=10.0ms busy=1.1%");
    EXPECT_EQ(LayoutCostProbe::summaryLine("One", {0.004}, 5.0),
              "⏱️  [layoutCost:One] n=1 rate=0.2/s p50=4.0ms p90=4.0ms max=4.0ms busy=0.1%");
    EXPECT_FALSE(LayoutCostProbe::summaryLine("Root", {}, 5.0));
    EXPECT_FALSE(LayoutCostProbe::summaryLine("Root", {0.001}, 0.0));
    EXPECT_FALSE(LayoutCostProbe::summaryLine("Root", {0.001}, -1.0));
}

TEST(LayoutCostProbe, OutlierIsLoggedAtOnceAndCountedInTheWindowThatClosesAtFiveSeconds) {
    CapturedLog log;
    int refreshes = 0;
    LayoutCostProbe::setContextRefresh([&] { ++refreshes; });
    double now = 1000;
    const std::string label = "OverlayRootViewWithAVeryLongTypeName";
    LayoutCostProbe probe(label, [&] { return now; });

    probe.record(ms(150));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG|ui|⏱️  [layoutCost:" + label +
                                                    "] OUTLIER 150ms in a single super.layout()"});
    now = 1004.9;
    probe.record(ms(99.9));  // just under the outlier mark, and the window stays open
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(refreshes, 0);

    now = 1005;
    probe.record(ms(50));
    EXPECT_EQ(refreshes, 1);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "DEBUG|ui|⏱️  [layoutCost:" + label +
                                  "] n=3 rate=0.6/s p50=99.9ms p90=150.0ms max=150.0ms busy=6.0%");
    EXPECT_TRUE(probe.samples().empty());
    const auto context = HangContext::shared().snapshotIfAvailable(HangContext::systemUptime());
    ASSERT_TRUE(context);
    EXPECT_NE(context->find("layoutRate[OverlayRootViewWithA]=1/s"), std::string::npos) << *context;

    // The next window starts at the flush.
    now = 1009.9;
    probe.record(ms(1));
    EXPECT_EQ(log.lines().size(), 2u);
    LayoutCostProbe::setContextRefresh({});
}

TEST(LayoutCostProbe, ContextKeyKeepsTwentyCharacters) {
    EXPECT_EQ(LayoutCostProbe::contextKey("Short"), "layoutRate[Short]");
    EXPECT_EQ(LayoutCostProbe::contextKey("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "layoutRate[ABCDEFGHIJKLMNOPQRST]");
    EXPECT_EQ(LayoutCostProbe::contextKey(""), "layoutRate[]");
}

TEST(LayoutInvalidationProbe, CondenseAndSignature) {
    const std::vector<std::pair<std::string, std::string>> condensed = {
        {"3   QtWidgets    0x00007f01 QWidget::update() + 12", "QtWidgets:QWidget::update()"},
        {"4 QtCore 0x1 QObject::event(QEvent*) const + 7", "QtCore:QObject::event(QEvent*) const"},
        {"5 libfoo.so 0x00ff + 12", "libfoo.so:?"},    // no symbol before "+"
        {"6 libfoo.so 0x00ff", "6 libfoo.so 0x00ff"},  // three pieces: unchanged
        {"7 mod 0x1 symbol tail", "mod:symbol tail"},  // no "+": to the end
        {"  two  pieces ", "  two  pieces "},
    };
    for (const auto& [line, expected] : condensed) EXPECT_EQ(LayoutInvalidationProbe::condense(line), expected) << line;

    const std::vector<std::string> stack = {
        "0 quillmere 0x1 quillmere::LayoutInvalidationProbe::callStackSymbols(int) + 40",
        "1 quillmere 0x2 quillmere::LayoutInvalidationProbe::record() + 20",
        "2 QtWidgets 0x3 QWidget::updateGeometry() + 4",
        "three pieces only",
        "4 QtWidgets 0x5 QLayout::invalidate() + 1",
        "5 quillmere 0x6 LayoutInvalidationProbe::notReallyOwn() + 1",  // not leading: kept
        "6 QtCore 0x7 QCoreApplication::notify + 9",
        "7 QtCore 0x8 QEventLoop::exec() + 9",
    };
    EXPECT_EQ(LayoutInvalidationProbe::signature(stack, 5),
              "QtWidgets:QWidget::updateGeometry() ← three pieces only ← QtWidgets:QLayout::invalidate() ← "
              "quillmere:LayoutInvalidationProbe::notReallyOwn() ← QtCore:QCoreApplication::notify");
    EXPECT_EQ(LayoutInvalidationProbe::signature(stack, 1), "QtWidgets:QWidget::updateGeometry()");
    EXPECT_EQ(LayoutInvalidationProbe::signature({stack[0], stack[1]}, 5), "");
}

TEST(LayoutInvalidationProbe, HundredInvalidationsGiveOneSummaryAndAtMostTwoSignatures) {
    CapturedLog log;
    double now = 50;
    int captures = 0;
    const std::array<std::vector<std::string>, 2> stacks = {
        std::vector<std::string>{"0 QtWidgets 0x1 QWidget::setVisible(bool) + 3"},
        std::vector<std::string>{"0 QtWidgets 0x2 QLabel::setText(QString const&) + 3"},
    };
    LayoutInvalidationProbe probe(
        "Hub", [&] { return now; }, [&] { return stacks[captures++ % 2]; });
    for (int i = 0; i < 99; ++i) probe.record();
    EXPECT_EQ(probe.count(), 99);
    EXPECT_EQ(probe.sampled(), 2);
    EXPECT_EQ(captures, 2);  // stacks are taken for two invalidations only
    EXPECT_TRUE(log.lines().empty());

    now = 55;
    probe.record();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "DEBUG|ui|⏱️  [layoutInvalidation:Hub] n=100 rate=20.0/s sampled=2",
                  "DEBUG|ui|⏱️  [layoutInvalidation:Hub]   x1 QtWidgets:QWidget::setVisible(bool)",
                  "DEBUG|ui|⏱️  [layoutInvalidation:Hub]   x1 QtWidgets:QLabel::setText(QString const&)",
              }));
    EXPECT_EQ(probe.count(), 0);
    EXPECT_EQ(probe.sampled(), 0);
    EXPECT_TRUE(probe.signatures().empty());

    // A new window: the same stack twice makes one line counted twice; a window that ends after
    // a quiet spell reports its rate over its whole length.
    captures = 0;
    LayoutInvalidationProbe same(
        "Same", [&] { return now; }, [&] { return stacks[0]; });
    same.record();
    now = 75;
    same.record();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "DEBUG|ui|⏱️  [layoutInvalidation:Same] n=2 rate=0.1/s sampled=2");
    EXPECT_EQ(lines[4], "DEBUG|ui|⏱️  [layoutInvalidation:Same]   x2 QtWidgets:QWidget::setVisible(bool)");
}

TEST(LayoutInvalidationProbe, OwnStackStartsAtTheCallerOfRecord) {
    const auto lines = LayoutInvalidationProbe::callStackSymbols();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        const auto condensed = LayoutInvalidationProbe::condense(line);
        EXPECT_NE(condensed, line) << "every captured frame has module, address, symbol and offset: " << line;
    }

    double now = 0;
    LayoutInvalidationProbe probe("Own", [&] { return now; });
    invalidateLayoutFromTest(&probe);
    ASSERT_EQ(probe.signatures().size(), 1u);
    const std::string& signature = probe.signatures().front().first;
    EXPECT_EQ(signature.rfind("test_views_layout_probes:quillmere::invalidateLayoutFromTest", 0), 0u) << signature;
    EXPECT_EQ(signature.find("LayoutInvalidationProbe"), std::string::npos) << signature;
}

}  // namespace
}  // namespace quillmere
