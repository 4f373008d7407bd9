#include "Platform/Kernel/MemoryPressure.hpp"
#include "Platform/Kernel/NetworkPath.hpp"
#include "Platform/Kernel/ProcessMemory.hpp"
#include "Platform/Kernel/VolumeCapacity.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace quillmere::kernel {
namespace {

namespace fs = std::filesystem;

TEST(MemoryPressureTest, StallAveragesDecideTheLevel) {
    const struct {
        const char* text;
        MemoryPressureLevel level;
    } cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
         MemoryPressureLevel::normal},
        {"some avg10=9.99 avg60=1.00 avg300=0.00 total=10\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=1\n",
         MemoryPressureLevel::normal},
        {"some avg10=10.00 avg60=1.00 avg300=0.00 total=10\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=1\n",
         MemoryPressureLevel::warning},
        {"some avg10=55.10 avg60=20.00 avg300=3.00 total=10\nfull avg10=12.50 avg60=4.00 avg300=1.00 total=9\n",
         MemoryPressureLevel::critical},
        // Kernels that report no "full" line.
        {"some avg10=30.00 avg60=1.00 avg300=0.00 total=10\n", MemoryPressureLevel::warning},
    };
    for (const auto& c : cases) {
        const auto stall = parsePressureStall(c.text);
        ASSERT_TRUE(stall) << c.text;
        EXPECT_EQ(classifyPressureStall(*stall), c.level) << c.text;
    }
    EXPECT_FALSE(parsePressureStall("full avg10=1.00 avg60=0.00\n"));
    EXPECT_FALSE(parsePressureStall("some avg10=x avg60=0.00\n"));
}

TEST(MemoryPressureTest, AvailableMemoryDecidesTheLevelWithoutStallInformation) {
    const auto memInfo = [](int availableKiB) {
        return "MemTotal:        1000000 kB\nMemFree:          100 kB\nMemAvailable:   " +
               std::to_string(availableKiB) + " kB\n";
    };
    const struct {
        int available;
        MemoryPressureLevel level;
    } cases[] = {{500000, MemoryPressureLevel::normal},
                 {100000, MemoryPressureLevel::normal},
                 {99999, MemoryPressureLevel::warning},
                 {49999, MemoryPressureLevel::critical}};
    for (const auto& c : cases) {
        const auto memory = parseMemInfo(memInfo(c.available));
        ASSERT_TRUE(memory);
        EXPECT_EQ(memory->total, 1000000ull * 1024);
        EXPECT_EQ(classifyAvailability(*memory), c.level) << c.available;
    }
    EXPECT_FALSE(parseMemInfo("MemTotal: 1000 kB\n"));
}

TEST(MemoryPressureTest, SourceReportsTheLevelItFindsAtStartFromMemInfoWhenStallFilesAreAbsent) {
    testing::TempDir dir;
    std::ofstream(dir / "meminfo") << "MemTotal: 1000000 kB\nMemAvailable: 30000 kB\n";
    std::promise<MemoryPressureLevel> first;
    {
        LinuxMemoryPressureSource source({dir / "absent-pressure", dir / "meminfo"});
        bool reported = false;
        source.start([&](MemoryPressureLevel level) {
            if (!std::exchange(reported, true)) first.set_value(level);
        });
        EXPECT_EQ(first.get_future().get(), MemoryPressureLevel::critical);
    }  // stops its thread
}

TEST(ProcessMemoryTest, StatusFieldsBecomeTheFootprint) {
    const auto status = parseProcessStatus(
        "Name:\tquillmere\nVmHWM:\t  409600 kB\nVmRSS:\t  204800 kB\nRssAnon:\t  102400 kB\nVmSwap:\t    1024 kB\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->resident, 204800ull * 1024);
    EXPECT_EQ(status->peakResident, 409600ull * 1024);
    EXPECT_EQ(status->swapped, 1024ull * 1024);
    EXPECT_EQ(status->footprint, (102400ull + 1024) * 1024);
    EXPECT_FALSE(parseProcessStatus("Name:\tx\n"));
    const auto own = readProcessMemory();
    ASSERT_TRUE(own);
    EXPECT_GT(own->resident, 0u);
}

TEST(VolumeCapacityTest, AnExistingFolderHasACapacityAndAMissingOneNone) {
    testing::TempDir dir;
    const auto bytes = availableVolumeBytes(dir.path());
    ASSERT_TRUE(bytes);
    EXPECT_GE(*bytes, 0);
    EXPECT_FALSE(availableVolumeBytes(dir / "no" / "such" / "folder"));
}

TEST(NetworkPathTest, TheUsableDefaultRouteWithTheLowestMetricDecides) {
    std::map<int, NetworkLink> links{
        {1, {"lo", true, true, true, false}},
        {2, {"eth0", true, true, false, false}},
        {3, {"wwan0", true, true, false, true}},
        {4, {"wlan0", true, false, false, false}},  // no carrier
    };
    EXPECT_EQ(evaluateNetworkPath({}, links), NetworkPath{});
    EXPECT_EQ(evaluateNetworkPath({{1, 0}, {4, 0}}, links), NetworkPath{});
    EXPECT_EQ(evaluateNetworkPath({{9, 0}}, links), NetworkPath{});
    EXPECT_EQ(evaluateNetworkPath({{3, 700}, {2, 100}}, links), (NetworkPath{true, false, false}));
    EXPECT_EQ(evaluateNetworkPath({{3, 50}, {2, 100}}, links), (NetworkPath{true, true, false}));
}

TEST(NetworkPathTest, ModemsAndPhoneTetheringAreExpensive) {
    testing::TempDir dir;
    const auto link = [&](const std::string& name, const std::string& uevent, const std::string& driver) {
        const auto folder = dir / name;
        fs::create_directories(folder / "device");
        std::ofstream(folder / "uevent") << uevent;
        if (!driver.empty()) {
            fs::create_directories(dir / "drivers" / driver);
            fs::create_directory_symlink(dir / "drivers" / driver, folder / "device" / "driver");
        }
        return folder;
    };
    EXPECT_TRUE(linkLooksExpensive(link("wwan0", "INTERFACE=wwan0\nDEVTYPE=wwan\n", "")));
    EXPECT_TRUE(linkLooksExpensive(link("usb0", "INTERFACE=usb0\n", "rndis_host")));
    EXPECT_TRUE(linkLooksExpensive(link("eth1", "INTERFACE=eth1\n", "ipheth")));
    EXPECT_FALSE(linkLooksExpensive(link("eth0", "INTERFACE=eth0\n", "e1000e")));
    EXPECT_FALSE(linkLooksExpensive(link("wlan0", "INTERFACE=wlan0\nDEVTYPE=wlan\n", "")));
    EXPECT_FALSE(linkLooksExpensive(dir / "missing"));
}

TEST(NetworkPathTest, NetlinkSourceReportsThePathWhenItStarts) {
    std::promise<NetworkPath> first;
    NetlinkNetworkPathSource source;
    bool reported = false;
    source.start([&](const NetworkPath& path) {
        if (!std::exchange(reported, true)) first.set_value(path);
    });
    EXPECT_FALSE(first.get_future().get().constrained);
}

}  // namespace
}  // namespace quillmere::kernel
