#include "Platform/Bus/FileManager.hpp"

#include "Platform/Bus/PrivateSessionBus.hpp"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quillmere::bus;
using quillmere::testing::PrivateSessionBus;

namespace {

// A file manager on the bus that records what it was asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        if (sd_bus_open_user(&bus_) < 0) return;
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                     vtable, this) < 0)
            return;
        if (sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0) < 0) return;
        ready_ = true;
        loop_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakeFileManager() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    static int showItems(sd_bus_message* message, void* self, sd_bus_error*) {
        auto* fake = static_cast<FakeFileManager*>(self);
        sd_bus_message_enter_container(message, 'a', "s");
        const char* uri = nullptr;
        std::lock_guard lock(fake->mutex_);
        while (sd_bus_message_read(message, "s", &uri) > 0) fake->shown_.emplace_back(uri);
        sd_bus_message_exit_container(message);
        return sd_bus_reply_method_return(message, "");
    }
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("ShowItems", "ass", "", showItems, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

TEST(FileManagerTest, ShowItemsReachesTheDesktopsFileManager) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    {
        FakeFileManager manager;
        ASSERT_TRUE(manager.ready());
        const std::string uri = fileUri("/home/ada/Interrupted Recordings/2026 #1");
        EXPECT_EQ(uri, "file:///home/ada/Interrupted%20Recordings/2026%20%231");
        EXPECT_TRUE(showItemsInFileManager({uri}));
        EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
    }
    // No file manager on the bus: the caller is told, at once, to open the folder itself.
    EXPECT_FALSE(showItemsInFileManager({fileUri("/tmp")}));
}

}  // namespace
