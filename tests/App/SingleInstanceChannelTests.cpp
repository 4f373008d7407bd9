#include "App/SingleInstanceChannel.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmere {
namespace {

TEST(SingleInstanceChannel, SecondLaunchHandsItsItemsToTheRunningOne) {
    quillmere::testing::TempDir dir;
    const auto socket = (dir / "instance.sock").string();
    EXPECT_FALSE(SingleInstanceChannel::forwardToRunningInstance(socket, {"x"}, 200)) << "nobody listens yet";

    SingleInstanceChannel channel;
    std::vector<std::string> received;
    ASSERT_TRUE(channel.listen(socket, [&](const std::vector<std::string>& urls) {
        received = urls;
        QCoreApplication::exit(0);
    }));
    const std::vector<std::string> items = {"quillmere://settings/ai", "file:///tmp/a%20b.mp3"};
    bool forwarded = false;
    std::thread second([&] { forwarded = SingleInstanceChannel::forwardToRunningInstance(socket, items); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    second.join();
    EXPECT_TRUE(forwarded);
    EXPECT_EQ(received, items);
}

TEST(SingleInstanceChannel, ALiveSocketIsKeptAndAStaleOneReplaced) {
    quillmere::testing::TempDir dir;
    const auto socket = (dir / "instance.sock").string();
    {
        SingleInstanceChannel running;
        ASSERT_TRUE(running.listen(socket, [](const std::vector<std::string>&) {}));
        SingleInstanceChannel late;
        EXPECT_FALSE(late.listen(socket, [](const std::vector<std::string>&) {}))
            << "a second listener must not take over the running instance's socket";
        EXPECT_TRUE(std::filesystem::exists(socket));
    }
    // What an instance that crashed leaves behind: a socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(socket));
    SingleInstanceChannel next;
    EXPECT_TRUE(next.listen(socket, [](const std::vector<std::string>&) {}));
}

TEST(SingleInstanceChannel, AnAnswerThatNeverEndsItsLineDoesNotHoldTheLaunch) {
    quillmere::testing::TempDir dir;
    const auto socket = (dir / "instance.sock").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Trickles bytes with no line end for as long as the other side stays connected.
    std::thread trickler([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        while (::send(peer, "o", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(peer);
    });
    EXPECT_FALSE(SingleInstanceChannel::forwardToRunningInstance(socket, {"x"}, 200));
    trickler.join();
    ::close(listener);
}

TEST(SingleInstanceChannel, ArgumentsBecomeLinksAndAbsoluteFileUrls) {
    const auto cwd = QDir::currentPath().toStdString();
    const auto items =
        SingleInstanceChannel::itemsFromArguments({"quillmere://meeting/0F8FAD5B-D9CB-469F-A165-70867728950E",
                                                   "talk one.mp3", "/abs/x.wav", "-psn_0_1", "file:///abs/y.m4a"});
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], "quillmere://meeting/0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(items[1], "file://" + cwd + "/talk%20one.mp3");
    EXPECT_EQ(items[2], "file:///abs/x.wav");
    EXPECT_EQ(items[3], "file:///abs/y.m4a");
}

}  // namespace
}  // namespace quillmere
