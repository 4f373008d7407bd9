#include "Views/Shared/LayoutProbeFilter.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace quillmere {
namespace {

TEST(LayoutProbeFilter, OffInstallsNothing) {
    QWidget host;
    EXPECT_EQ(LayoutProbeFilter::attach(&host, false), nullptr);
    EXPECT_TRUE(host.findChildren<QObject*>().isEmpty());
}

TEST(LayoutProbeFilter, CountsEachLayoutRequestAndTimesItsPass) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* label = new QLabel("short");
    layout->addWidget(label);
    host.show();
    QApplication::processEvents();

    auto* filter = LayoutProbeFilter::attach(&host, true, [] { return 0.0; });  // the window never closes
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->costProbe().label(), "QWidget");
    EXPECT_EQ(filter->invalidationProbe().label(), "QWidget");

    label->setText("a much longer text that needs a wider label");
    QApplication::processEvents();
    EXPECT_GE(filter->invalidationProbe().count(), 1);
    EXPECT_EQ(filter->invalidationProbe().sampled(), 1);
    EXPECT_EQ(filter->costProbe().samples().size(), static_cast<std::size_t>(filter->invalidationProbe().count()));
    EXPECT_GE(host.width(), label->sizeHint().width());  // the pass the probe ran took effect
}

}  // namespace
}  // namespace quillmere
